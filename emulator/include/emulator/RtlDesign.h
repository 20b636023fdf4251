// A design in its own shared object (the C interface of tavro_design.h),
// loaded by name from a design folder: what the emulated FPGA runs in place
// of the built-in ESL engine when it is programmed with that design.
#ifndef TAVRO_EMULATOR_RTLDESIGN_H
#define TAVRO_EMULATOR_RTLDESIGN_H

#include <emulator/tavro_design.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tavro::emu {

// One instance of a design. Not thread-safe: its board engine makes every
// call, on the board host's one thread.
class RtlDesign {
public:
    // Loads the shared object at path and creates an instance; waveform: a
    // file for every clock edge (in the design's waveform format), or empty. Null with *why on failure.
    static std::unique_ptr<RtlDesign> Load(const std::string& path, const std::string& waveform, std::string* why);
    ~RtlDesign();
    RtlDesign(const RtlDesign&) = delete;
    RtlDesign& operator=(const RtlDesign&) = delete;

    const std::string& Name() const { return m_sName; }
    const std::string& Path() const { return m_sPath; }
    void Run(tavro_design_run& r) { m_api->run(m_inst, &r); }
    void Command(unsigned command, std::uint16_t value) { m_api->command(m_inst, command, value); }
    void Reset() { m_api->reset(m_inst, 2); }
    std::uint64_t Cycles() const { return m_api->cycles(m_inst); }
    void FlushWaveform() { m_api->flush(m_inst); }
    // "vcd", "fst", or empty when the design writes none.
    std::string WaveformFormat() const { return m_api->waveform_format ? m_api->waveform_format : ""; }

private:
    RtlDesign(const tavro_design_api* api, tavro_design* inst, std::string path)
        : m_api(api), m_inst(inst), m_sName(api->name), m_sPath(std::move(path)) {}
    const tavro_design_api* m_api;
    tavro_design* m_inst;
    std::string m_sName;
    std::string m_sPath;
};

// The design a bitstream names: the design field up to its first ';' with a
// trailing ".ncd" dropped ("rtl_memory.ncd;UserID=0xFFFFFFFF" names
// "rtl_memory"). Empty when that is not a plain name (letters, digits, '_',
// '-', '.', not starting with '.'), so a name from the host never becomes a
// path outside the folder.
std::string DesignNameOf(const std::string& designField);

// The compiled designs of one folder (<folder>/<name>.so).
class DesignFolder {
public:
    DesignFolder(std::string folder, std::string waveform) : m_sFolder(std::move(folder)), m_sWaveform(std::move(waveform)) {}
    // The design called name, or null (no such design, or it fails to load: *why).
    std::unique_ptr<RtlDesign> Open(const std::string& name, std::string* why) const;
    const std::string& Folder() const { return m_sFolder; }

private:
    std::string m_sFolder;
    std::string m_sWaveform;
};

} // namespace tavro::emu

#endif
