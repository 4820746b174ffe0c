// The resource calls over real forks: libsndfile's Sound Designer II output,
// the same fork in AppleDouble form and in .AppleDouble/, damaged maps.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <string>

#include "host/files.h"
#include "host/fourcc.h"
#include "host/resources.h"
#include "runtime/runtime.h"
#include "tests/soundfile/test_bytes.h"
#include "tests/support/fixtures.h"

namespace {

using fixtures::bytes;
using fixtures::fork_place;
using fixtures::temp_folder;
using test_writer = test_bytes::writer;

std::string pascal_text(char **handle) {
    const auto *p = reinterpret_cast<const unsigned char *>(*handle);
    return std::string(reinterpret_cast<const char *>(p + 1), p[0]);
}

// The three texts, read as the plug-in's Sound Designer II reader reads them.
struct sd2_texts {
    int16_t open_err = 1;
    std::string size, rate, channels;
};

sd2_texts read_sd2(const std::string &file) {
    sd2_texts t;
    const int16_t before = CurResFile();
    int16_t rf = 0;
    t.open_err = path_openresfile(file.c_str(), 0, &rf, 1);
    if (t.open_err != HOST_NO_ERR) {
        EXPECT_EQ(rf, -1);
        return t;
    }
    EXPECT_GT(rf, 0);
    UseResFile(rf);
    if (char **h = Get1Resource(fourcc("STR "), 1000)) t.size = pascal_text(h);
    if (char **h = Get1Resource(fourcc("STR "), 1001)) t.rate = pascal_text(h);
    if (char **h = Get1Resource(fourcc("STR "), 1002)) t.channels = pascal_text(h);
    CloseResFile(rf);
    UseResFile(before);
    return t;
}

class Sd2Test : public testing::TestWithParam<fork_place> {
protected:
    temp_folder dir{"cuedex-sd2"};
};

TEST_P(Sd2Test, LibsndfileForkGivesTheThreeTexts) {
    const std::string file = (dir / "take.sd2").string();
    const fixtures::written_sound w = fixtures::write_sd2(file, 2, 44100, 25, SF_FORMAT_PCM_24);
    ASSERT_TRUE(w.ok) << w.error;
    const bytes fork = fixtures::read_file(dir / "._take.sd2");
    ASSERT_FALSE(fork.empty());
    if (GetParam() != fork_place::bare_dot_underscore) {
        std::filesystem::remove(dir / "._take.sd2");
        fixtures::write_fork(file, fork, GetParam());
    }
    const int before = rt::open_file_count();
    const sd2_texts t = read_sd2(file);
    ASSERT_EQ(t.open_err, HOST_NO_ERR);
    EXPECT_EQ(t.size, "3");
    EXPECT_EQ(std::stod(t.rate), 44100.0);
    EXPECT_EQ(t.channels, "2");
    EXPECT_EQ(rt::open_file_count(), before);

    // The data fork is the sound alone.
    int16_t ref = 0;
    ASSERT_EQ(path_openfile(file.c_str(), 0, &ref, 1), HOST_NO_ERR);
    EXPECT_EQ(rt::open_file_count(), before + 1);
    int32_t eof = 0;
    EXPECT_EQ(GetEOF(ref, &eof), HOST_NO_ERR);
    EXPECT_EQ(eof, 25 * 2 * 3);
    EXPECT_EQ(FSClose(ref), HOST_NO_ERR);
    EXPECT_EQ(FSClose(ref), HOST_PARAM_ERR);
    EXPECT_EQ(rt::open_file_count(), before);

    // The search knows it as Sound Designer II by its fork.
    rt::clear_search_path();
    rt::add_search_folder(dir.str());
    char name[HOST_NAME_BUFFER] = "take.sd2";
    int32_t path = 0;
    uint32_t type = 0;
    const uint32_t sd2[] = {fourcc("Sd2f")};
    EXPECT_EQ(locatefile_extended(name, &path, &type, sd2, 1), HOST_NO_ERR);
    EXPECT_EQ(type, fourcc("Sd2f"));
    rt::clear_search_path();
}

INSTANTIATE_TEST_SUITE_P(Places, Sd2Test,
                         testing::Values(fork_place::bare_dot_underscore, fork_place::apple_double,
                                         fork_place::apple_double_folder),
                         [](const testing::TestParamInfo<fork_place> &i) {
                             return std::string(i.param == fork_place::bare_dot_underscore ? "bare"
                                                : i.param == fork_place::apple_double ? "apple_double"
                                                                                      : "apple_double_folder");
                         });

TEST(ResourceFork, HandleIsPaddedAndStaysUntilClose) {
    temp_folder dir{"cuedex-pad"};
    const std::string file = (dir / "f").string();
    fixtures::write_file(file, bytes(4, 0));
    fixtures::write_fork(file, fixtures::build_resource_fork({{fourcc("STR "), 1000, fixtures::pascal_string("16")},
                                                              {fourcc("abcd"), -3, bytes{1, 2, 3}}}),
                         fork_place::bare_dot_underscore);
    int16_t rf = 0;
    ASSERT_EQ(path_openresfile(file.c_str(), 0, &rf, 1), HOST_NO_ERR);
    EXPECT_EQ(CurResFile(), rf);
    char **h = Get1Resource(fourcc("abcd"), -3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Get1Resource(fourcc("abcd"), -3), h);  // the same handle again
    EXPECT_EQ(std::memcmp(*h, "\1\2\3", 3), 0);
    // 256 bytes past the start are there and zero (ASan would see a read past).
    for (int i = 3; i < 256; ++i) ASSERT_EQ((*h)[i], 0) << i;
    char **s = Get1Resource(fourcc("STR "), 1000);
    ASSERT_NE(s, nullptr);
    int32_t v = 0;
    StringToNum(reinterpret_cast<unsigned char *>(*s), &v);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(Get1Resource(fourcc("STR "), 1001), nullptr);
    EXPECT_EQ(Get1Resource(fourcc("STR#"), 1000), nullptr);
    // Each handle's size is its resource's own length, not the padding.
    EXPECT_EQ(GetHandleSize(h), 3);
    EXPECT_EQ(GetHandleSize(s), 3);
    char *stranger = nullptr;
    EXPECT_EQ(GetHandleSize(&stranger), 0);
    EXPECT_EQ(GetHandleSize(nullptr), 0);
    CloseResFile(rf);
    EXPECT_EQ(Get1Resource(fourcc("STR "), 1000), nullptr);
    EXPECT_EQ(GetHandleSize(h), 0);  // its file is closed
}

TEST(ResourceFork, Get1ResourceLooksOnlyInTheCurrentFile) {
    temp_folder dir{"cuedex-current"};
    const std::string a = (dir / "a").string(), b = (dir / "b").string();
    fixtures::write_file(a, {});
    fixtures::write_file(b, {});
    fixtures::write_fork(a, fixtures::build_resource_fork({{fourcc("AAAA"), 1, bytes{1}}}), fork_place::bare_dot_underscore);
    fixtures::write_fork(b, fixtures::build_resource_fork({{fourcc("BBBB"), 1, bytes{2}}}), fork_place::apple_double);
    const int16_t outside = CurResFile();
    int16_t ra = 0, rb = 0;
    ASSERT_EQ(path_openresfile(a.c_str(), 0, &ra, 1), HOST_NO_ERR);
    ASSERT_EQ(path_openresfile(b.c_str(), 0, &rb, 1), HOST_NO_ERR);
    EXPECT_NE(ra, rb);
    EXPECT_EQ(CurResFile(), rb);
    EXPECT_EQ(Get1Resource(fourcc("AAAA"), 1), nullptr);
    EXPECT_NE(Get1Resource(fourcc("BBBB"), 1), nullptr);
    UseResFile(ra);
    EXPECT_NE(Get1Resource(fourcc("AAAA"), 1), nullptr);
    EXPECT_EQ(Get1Resource(fourcc("BBBB"), 1), nullptr);
    UseResFile(12345);  // not open: nothing changes
    EXPECT_EQ(CurResFile(), ra);
    CloseResFile(ra);
    EXPECT_EQ(CurResFile(), rb);  // the newest still open
    CloseResFile(rb);
    EXPECT_EQ(CurResFile(), outside);
}

TEST(ResourceFork, StringToNum) {
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {{"", 0}, {"0", 0}, {"2", 2}, {"1002", 1002}, {"-42", -42}, {"+7", 7},
                 {"12ab", 12}, {"abc", 0}, {"-", 0}, {"44100.5", 44100}, {"4294967297", 1}};
    for (const auto &c : cases) {
        const bytes p = fixtures::pascal_string(c.text);
        int32_t v = -99;
        StringToNum(p.data(), &v);
        EXPECT_EQ(v, c.value) << c.text;
    }
    // The length byte bounds the text: digits after it are not read.
    const unsigned char shortened[] = {1, '7', '8', '9'};
    int32_t v = 0;
    StringToNum(shortened, &v);
    EXPECT_EQ(v, 7);
}

// Damaged forks: every offset and length that points outside makes the open
// fail with resfile -1, and leaves nothing open.
TEST(ResourceFork, DamagedMapsFailTheOpen) {
    temp_folder dir{"cuedex-badmap"};
    const std::string file = (dir / "f").string();
    fixtures::write_file(file, {});
    const bytes good = fixtures::build_resource_fork(fixtures::sd2_resources("2", "8000", "1"));
    const uint32_t map = uint32_t(good[4]) << 24 | uint32_t(good[5]) << 16 | uint32_t(good[6]) << 8 | good[7];
    const size_t type_list = map + 28;
    const size_t ref = type_list + 2 + 8;   // the first reference
    struct mutation {
        const char *label;
        size_t at;
        std::vector<uint8_t> value;
    } mutations[] = {
        {"data offset past end", 0, {0x7F, 0xFF, 0xFF, 0xF0}},
        {"map offset past end", 4, {0x7F, 0xFF, 0xFF, 0xF0}},
        {"data length past end", 8, {0x00, 0x10, 0x00, 0x00}},
        {"map length past end", 12, {0x00, 0x10, 0x00, 0x00}},
        {"map shorter than its header", 12, {0x00, 0x00, 0x00, 0x10}},
        {"type list past map", map + 24, {0xFF, 0xF0}},
        {"too many types", type_list, {0x40, 0x00}},
        {"too many references", type_list + 2 + 4, {0x7F, 0xFF}},
        {"reference list past map", type_list + 2 + 6, {0xFF, 0x00}},
        {"resource offset past data", ref + 5, {0xFF, 0xFF, 0x00}},
        {"resource length past data", 256, {0x00, 0x01, 0x00, 0x00}},
    };
    const int before = rt::open_file_count();
    for (const mutation &m : mutations) {
        bytes fork = good;
        ASSERT_LE(m.at + m.value.size(), fork.size()) << m.label;
        std::copy(m.value.begin(), m.value.end(), fork.begin() + long(m.at));
        for (fork_place place : {fork_place::bare_dot_underscore, fork_place::apple_double}) {
            fixtures::write_fork(file, fork, place);
            int16_t rf = 0;
            EXPECT_EQ(path_openresfile(file.c_str(), 0, &rf, 1), HOST_MAP_READ_ERR) << m.label;
            EXPECT_EQ(rf, -1) << m.label;
        }
    }
    fixtures::write_fork(file, good, fork_place::bare_dot_underscore);
    int16_t rf = 0;
    ASSERT_EQ(path_openresfile(file.c_str(), 0, &rf, 1), HOST_NO_ERR);
    CloseResFile(rf);
    EXPECT_EQ(rt::open_file_count(), before);
}

// Reference lists may be named by more than one type, so a small map can
// describe millions of references: a fork claiming more references than its
// map has room for is damaged, and is refused before they are gathered.
TEST(ResourceFork, MoreReferencesThanTheMapHoldsAreRefused) {
    temp_folder dir{"cuedex-bigmap"};
    const std::string file = (dir / "f").string();
    fixtures::write_file(file, {});
    auto fork_with = [](uint32_t types, uint32_t refs) {
        test_writer w;
        const uint32_t data_length = 4 + 3;
        const uint32_t map_length = 28 + 2 + types * 8 + refs * 12;
        w.u32(16).u32(16 + data_length).u32(data_length).u32(map_length);
        w.u32(3).u8(2).u8('4').u8('2');                 // the one resource: the text "42"
        for (int i = 0; i < 24; ++i) w.u8(0);            // header copy, next map, reference, attributes
        w.u16(28).u16(uint32_t(map_length));             // type list; name list (none)
        w.u16(types - 1);
        for (uint32_t t = 0; t < types; ++t)             // every type names the same list
            w.u32(fourcc("STR ") + t).u16(refs - 1).u16(2 + types * 8);
        for (uint32_t r = 0; r < refs; ++r)
            w.u16(1000 + r).u16(0xFFFF).u8(0).u8(0).u16(0).u32(0);
        return w.b;
    };
    const int before = rt::open_file_count();
    struct shape {
        uint32_t types, refs;
        int16_t want;
    } shapes[] = {{1, 3, HOST_NO_ERR}, {2, 2, HOST_NO_ERR}, {1000, 1000, HOST_MAP_READ_ERR}};
    for (const shape &sh : shapes) {
        fixtures::write_fork(file, fork_with(sh.types, sh.refs), fork_place::bare_dot_underscore);
        int16_t rf = 0;
        EXPECT_EQ(path_openresfile(file.c_str(), 0, &rf, 1), sh.want) << sh.types << "x" << sh.refs;
        if (rf > 0) {
            const int16_t was = CurResFile();
            UseResFile(rf);
            char **h = Get1Resource(fourcc("STR "), 1000);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(pascal_text(h), "42");
            CloseResFile(rf);
            UseResFile(was);
        }
    }
    EXPECT_EQ(rt::open_file_count(), before);
}

TEST(ResourceFork, MissingForksAndDamagedAppleDouble) {
    temp_folder dir{"cuedex-nofork"};
    const std::string file = (dir / "f").string();
    int16_t rf = 0;
    EXPECT_EQ(path_openresfile(file.c_str(), 0, &rf, 1), HOST_FNF_ERR);
    EXPECT_EQ(rf, -1);
    fixtures::write_file(file, bytes(10, 1));
    EXPECT_EQ(path_openresfile(file.c_str(), 0, &rf, 1), HOST_RES_FORK_ERR);
    EXPECT_EQ(rf, -1);
    const bytes fork = fixtures::build_resource_fork(fixtures::sd2_resources("2", "8000", "1"));
    // AppleDouble with Finder information only: no fork.
    bytes finder_only = fixtures::wrap_apple_double(bytes(), fixtures::four("Sd2f"));
    fixtures::write_file(dir / "._f", finder_only);
    EXPECT_EQ(path_openresfile(file.c_str(), 0, &rf, 1), HOST_RES_FORK_ERR);
    // An entry that runs past the end of the AppleDouble file.
    bytes ad = fixtures::wrap_apple_double(fork, fixtures::four("Sd2f"));
    ad[26 + 12 + 8] = 0x7F;  // entry 2's length
    fixtures::write_file(dir / "._f", ad);
    EXPECT_EQ(path_openresfile(file.c_str(), 0, &rf, 1), HOST_MAP_READ_ERR);
    // An empty bare fork.
    fixtures::write_file(dir / "._f", {});
    EXPECT_EQ(path_openresfile(file.c_str(), 0, &rf, 1), HOST_MAP_READ_ERR);
    EXPECT_EQ(rf, -1);
    // A write permission is not offered.
    fixtures::write_file(dir / "._f", fork);
    EXPECT_EQ(path_openresfile(file.c_str(), 0, &rf, 3), HOST_PARAM_ERR);
}

// A file with no sound header is Sound Designer II by its Finder type, or by
// the three resources; otherwise it is no type at all.
TEST(ResourceFork, Sd2DetectionRules) {
    temp_folder dir{"cuedex-detect"};
    rt::clear_search_path();
    rt::add_search_folder(dir.str());
    const uint32_t all[] = {fourcc("AIFF"), fourcc("Sd2f"), fourcc("AIFC"), fourcc("NxTS"),
                            fourcc("ULAW"), fourcc("WAVE"), fourcc(".WAV")};
    auto type_of = [&](const char *leaf) {
        char name[HOST_NAME_BUFFER] = {};
        std::strcpy(name, leaf);
        int32_t path = 0;
        uint32_t type = 0;
        return locatefile_extended(name, &path, &type, all, 7) == HOST_NO_ERR ? type : 0u;
    };
    const bytes other = fixtures::build_resource_fork({{fourcc("STR "), 1000, fixtures::pascal_string("2")}});
    fixtures::write_file(dir / "finder", bytes(8, 0));
    fixtures::write_fork(dir / "finder", other, fork_place::apple_double, fixtures::four("Sd2f"));
    fixtures::write_file(dir / "three", bytes(8, 0));
    fixtures::write_fork(dir / "three", fixtures::build_resource_fork(fixtures::sd2_resources("2", "8000", "1")),
                         fork_place::apple_double_folder, fixtures::four("TEXT"));
    fixtures::write_file(dir / "two", bytes(8, 0));
    fixtures::write_fork(dir / "two", other, fork_place::apple_double, fixtures::four("TEXT"));
    fixtures::write_file(dir / "plain", bytes(8, 0));
    // The Finder says Sound Designer II though the fork is missing: the file
    // is found as that, and opening its fork then says what is wrong.
    fixtures::write_file(dir / "finder_only", bytes(8, 0));
    fixtures::write_file(dir / "._finder_only", fixtures::wrap_apple_double(bytes(), fixtures::four("Sd2f")));
    fixtures::write_file(dir / "text_only", bytes(8, 0));
    fixtures::write_file(dir / "._text_only", fixtures::wrap_apple_double(bytes(), fixtures::four("TEXT")));
    EXPECT_EQ(type_of("finder_only"), fourcc("Sd2f"));
    EXPECT_EQ(type_of("text_only"), 0u);
    EXPECT_EQ(type_of("finder"), fourcc("Sd2f"));
    EXPECT_EQ(type_of("three"), fourcc("Sd2f"));
    EXPECT_EQ(type_of("two"), 0u);
    EXPECT_EQ(type_of("plain"), 0u);
    rt::clear_search_path();
}

}  // namespace
