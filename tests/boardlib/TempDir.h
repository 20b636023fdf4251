// A fresh folder per test, removed with everything in it at the end.
#ifndef TAVRO_TESTS_BOARDLIB_TEMPDIR_H
#define TAVRO_TESTS_BOARDLIB_TEMPDIR_H

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qdn8test {

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qdn8-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr)
            m_path = tmpl;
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
    DeviceFolder() : m_dir() { setenv("TAVRO_DEVICE_DIR", m_dir.Path().c_str(), 1); }
    const std::string& Path() const { return m_dir.Path(); }
    std::string File(const std::string& name) const { return m_dir.File(name); }

  private:
    TempDir m_dir;
};

} // namespace qdn8test

#endif
