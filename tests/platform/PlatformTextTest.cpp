#include "TorvinWindows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(EnvironmentTest, WideValuesFollowTheWindowsBufferRules) {
    ::setenv("TORVIN_TEST_WIDE", "r\xC3\xA9sum\xC3\xA9", 1);  // résumé: 6 UTF-16 units
    ::setenv("TORVIN_TEST_EMPTY", "", 1);
    ::unsetenv("TORVIN_TEST_UNSET");

    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(GetEnvironmentVariableW(TEXT("TORVIN_TEST_WIDE"), buffer, 6), 7u);  // needs 7
    EXPECT_EQ(buffer[0], u'#') << "a value that does not fit writes nothing";
    EXPECT_EQ(GetEnvironmentVariableW(TEXT("TORVIN_TEST_WIDE"), buffer, 7), 6u);
    EXPECT_EQ(std::u16string(buffer), u"r\u00E9sum\u00E9");

    EXPECT_EQ(GetEnvironmentVariableW(TEXT("TORVIN_TEST_EMPTY"), buffer, 8), 0u);
    EXPECT_EQ(buffer[0], u'\0');
    EXPECT_EQ(GetEnvironmentVariableW(TEXT("TORVIN_TEST_UNSET"), buffer, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST(TextTest, Utf16ToUtf8RefusesUnpairedSurrogatesWhenAskedTo) {
    const WCHAR paired[] = {u'a', 0xD83D, 0xDE00, 0};  // a, U+1F600
    const WCHAR unpaired[] = {u'a', 0xD83D, 0};
    char out[16] = {};

    EXPECT_EQ(
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, paired, -1, out, 16, nullptr, nullptr),
        6);
    EXPECT_STREQ(out, "a\xF0\x9F\x98\x80");
    EXPECT_EQ(
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, unpaired, -1, out, 16, nullptr, nullptr),
        0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(TextTest, WideFormatWritesNumbers) {
    WCHAR title[260];
    EXPECT_EQ(wsprintfW(title, TEXT("TORVIN_MSGWND_%d"), 4242), 18);
    EXPECT_EQ(std::u16string(title), u"TORVIN_MSGWND_4242");
    wsprintfW(title, TEXT("%u%%%x"), 7u, 255u);
    EXPECT_EQ(std::u16string(title), u"7%ff");
}

}  // namespace
