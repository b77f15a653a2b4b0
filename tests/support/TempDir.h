#pragma once
// A fresh directory of one test under TORVIN_TEST_TMP (or /tmp), removed with everything in it.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace TorvinTest {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TORVIN_TEST_TMP");
        const std::filesystem::path parent = base != nullptr ? base : "/tmp";
        std::filesystem::create_directories(parent);
        std::string pattern = (parent / "torvin-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed under " + parent.string());
        }
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // The path of `name` inside the directory.
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

}  // namespace TorvinTest
