// Shared fixture of the customized-operator tests: a fresh simulated card,
// captured logs, device 0 current, and ELF files written to a temp folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "elf_writer.h"
#include "md5.h"
#include "nybase.h"
#include "nys_test_support.h"
#include "nysim/nysim.h"

// The log levels the tests look for in the captured records.
constexpr int kInfo = 2, kWarn = 3, kError = 4;

class CustomizedTest : public nys_test::CardTest {
protected:
    void TearDown() override {
        for (const auto& p : paths_) std::remove(p.c_str());
        nys_test::CardTest::TearDown();
    }

    std::string writeFile(const std::vector<uint8_t>& bytes) {
        std::string path = ::testing::TempDir() + "nyop_customized_" + std::to_string(getpid()) + "_" +
                           std::to_string(paths_.size()) + ".elf";
        FILE* fp = std::fopen(path.c_str(), "wb");
        EXPECT_NE(fp, nullptr);
        if (fp == nullptr) return path;
        if (!bytes.empty()) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
        }
        std::fclose(fp);
        paths_.push_back(path);
        return path;
    }

    static bool logged(int level, const std::string& text) {
        for (const auto& r : nysim::logRecords())
            if (r.level == level && r.text == text) return true;
        return false;
    }
    static bool loggedContaining(int level, const std::string& part) {
        for (const auto& r : nysim::logRecords())
            if (r.level == level && r.text.find(part) != std::string::npos) return true;
        return false;
    }
    static size_t callCount(const std::string& function) {
        size_t n = 0;
        for (const auto& name : nysim::journalNames()) n += name == function;
        return n;
    }
    // The image name: MD5 of the file zero-padded to the image size.
    static std::string imageName(std::vector<uint8_t> file, size_t imageSize) {
        file.resize(imageSize > file.size() ? imageSize : file.size(), 0);
        return md5::digestString(file.data(), unsigned(imageSize));
    }

private:
    std::vector<std::string> paths_;
};
