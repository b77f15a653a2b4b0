#pragma once
// A fresh directory for one test under TORVIN_TEST_TMP (or /tmp), removed with everything in it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class ScratchDirectory {
public:
    ScratchDirectory() {
        const char* base = std::getenv("TORVIN_TEST_TMP");
        std::filesystem::path parent = base != nullptr ? base : "/tmp";
        std::filesystem::create_directories(parent);
        std::string pattern = (parent / "torvin-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};
