// A fresh folder per test, removed with everything in it at the end.
#ifndef TAVRO_TESTS_BOARDLIB_TEMPDIR_H
#define TAVRO_TESTS_BOARDLIB_TEMPDIR_H

#include <cstdlib>
#include <filesystem>
#ifdef _WIN32
#include <process.h> // _getpid
#endif
#include <string>
#include <system_error>

namespace qdn8test {

class TempDir {
  public:
    TempDir() {
#ifdef _WIN32
        // No mkdtemp there: a name from the process id and a counter, made
        // with create_directory, which fails on a folder that exists.
        static unsigned s_nNext = 0;
        for (int i = 0; i < 100 && m_path.empty(); ++i) {
            std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                        ("qdn8-test-" + std::to_string(_getpid()) + "-" + std::to_string(s_nNext++));
            std::error_code ec;
            if (std::filesystem::create_directory(dir, ec))
                m_path = dir.string();
        }
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "qdn8-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr)
            m_path = tmpl;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// Points the device layer at a folder of the test's own, so tests run in parallel.
class DeviceFolder {
  public:
#ifdef _WIN32
    DeviceFolder() : m_dir() { _putenv_s("TAVRO_DEVICE_DIR", m_dir.Path().c_str()); }
#else
    DeviceFolder() : m_dir() { setenv("TAVRO_DEVICE_DIR", m_dir.Path().c_str(), 1); }
#endif
    const std::string& Path() const { return m_dir.Path(); }
    std::string File(const std::string& name) const { return m_dir.File(name); }

  private:
    TempDir m_dir;
};

} // namespace qdn8test

#endif
