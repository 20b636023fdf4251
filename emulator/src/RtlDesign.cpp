/*
 * Turns a design name into a running instance of a compiled design. DesignFolder::Open checks the
 * name and finds the shared object in the folder; RtlDesign::Load then opens it, checks its
 * function table and creates the instance. The first step that fails ends the load with a null
 * result and its reason in *why, which therefore must point to a string. Instances come and go
 * with their RtlDesign, while the opened objects are shared and stay.
 */
#include <emulator/RtlDesign.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <utility>
#include <mutex>

namespace tavro::emu {

namespace {
// Loaded objects stay loaded for the life of the process: a verilated model
// keeps process-wide state in its object, and a reprogrammed FPGA often
// loads the same design again.
void* OpenLibrary(const std::string& path, std::string* why) {
    static std::mutex lock;
    static std::map<std::string, void*> loaded;
    std::lock_guard<std::mutex> g(lock);
    // Keyed by path: a file rebuilt under the same path is not read again by this process. Failed
    // loads are not remembered and can be retried.
    auto it = loaded.find(path);
    if (it != loaded.end())
        return it->second;
    // RTLD_NOW makes unresolved symbols fail here and not in a later call. RTLD_LOCAL keeps the
    // designs' equally named symbols apart.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        *why = e ? e : "can not load " + path;
        return nullptr;
    }
    loaded[path] = h;
    return h;
}
// The entries of the table that are not there, by name ("run, cycles"), or empty.
std::string MissingEntries(const tavro_design_api& api) {
    const std::pair<const char*, bool> entries[] = {
        {"name", api.name != nullptr},       {"create", api.create != nullptr}, {"destroy", api.destroy != nullptr},
        {"reset", api.reset != nullptr},     {"command", api.command != nullptr}, {"run", api.run != nullptr},
        {"cycles", api.cycles != nullptr},   {"flush", api.flush != nullptr},
    };
    std::string missing;
    for (const auto& [name, there] : entries)
        if (!there)
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    return missing;
}
} // namespace

std::unique_ptr<RtlDesign> RtlDesign::Load(const std::string& path, const std::string& waveform, std::string* why) {
    void* h = OpenLibrary(path, why);
    if (!h)
        return nullptr;
    auto entry = reinterpret_cast<tavro_design_entry_fn>(dlsym(h, TAVRO_DESIGN_ENTRY));
    const tavro_design_api* api = entry ? entry() : nullptr;
    if (!api) {
        *why = path + " has no " TAVRO_DESIGN_ENTRY;
        return nullptr;
    }
    // Checked before the other entries are read, since the table's layout depends on the version.
    if (api->abi_version != TAVRO_DESIGN_ABI_VERSION) {
        *why = path + ": interface version " + std::to_string(api->abi_version) + ", this emulator speaks " +
               std::to_string(TAVRO_DESIGN_ABI_VERSION) + " (build the design again with this kit)";
        return nullptr;
    }
    const std::string missing = MissingEntries(*api);
    if (!missing.empty()) {
        *why = path + ": the table of interface version " + std::to_string(api->abi_version) + " lacks " + missing;
        return nullptr;
    }
    // Starts empty, so the message below is well formed even if create writes nothing.
    char err[256] = "";
    tavro_design* inst = api->create(waveform.empty() ? nullptr : waveform.c_str(), err, sizeof err);
    if (!inst) {
        *why = path + ": " + err;
        return nullptr;
    }
    return std::unique_ptr<RtlDesign>(new RtlDesign(api, inst, path));
}

// The table and its code are still there, because OpenLibrary never closes an object.
RtlDesign::~RtlDesign() { m_api->destroy(m_inst); }

// "blink.ncd;x" gives "blink"; "a/b" gives an empty string, as a slash is not allowed and a name
// can not lead out of the folder.
std::string DesignNameOf(const std::string& field) {
    std::string name = field.substr(0, field.find(';'));
    const std::string ext = ".ncd";
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        name.resize(name.size() - ext.size());
    if (name.empty() || name[0] == '.' || name.size() > 200)
        return {};
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok)
            return {};
    }
    return name;
}

std::unique_ptr<RtlDesign> DesignFolder::Open(const std::string& name, std::string* why) const {
    // The name must be plain already: "blink.ncd" is refused because it would reduce to "blink".
    if (m_sFolder.empty() || DesignNameOf(name) != name) {
        *why = "no design folder or no plain name";
        return nullptr;
    }
    std::string path = m_sFolder + "/" + name + ".so";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *why = "no " + path;
        return nullptr;
    }
    return RtlDesign::Load(path, m_sWaveform, why);
}

} // namespace tavro::emu
