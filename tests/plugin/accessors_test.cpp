// The private methods that hand out the object's fields, and "getsfinfo".
#include <sndfile.h>

#include "core/accessors.h"
#include "core/private_methods.h"
#include "soundfile/file_table.h"
#include "tests/plugin/plugin_env.h"

namespace {

using namespace plugin_test;

using Accessors = PluginTest;

// The getters are fetched from the object with method_of and then called with the object itself.
// The size asked for is 40000 and 40320 comes back, so the getter gives the size the object
// settled on, not the argument.
TEST_F(Accessors, ANewObjectHasNoCuesNoFileAndItsBufferSize) {
    cuedex *x = make_named("", 40000);
    EXPECT_EQ(method_of<getcues_fn>(x, g_cuedex.s_getcues)(x), nullptr);
    EXPECT_EQ(method_of<getcurrentfile_fn>(x, g_cuedex.s_getcurrentfile)(x), nullptr);
    EXPECT_EQ(method_of<getbufsize_fn>(x, g_cuedex.s_getbufsize)(x), 40320);
    sound_info info;
    // A known fill makes a stray write visible: four bytes of 0x5A read back as 0x5A5A5A5A, so a
    // failed call must leave the struct as it was.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(method_of<getsfinfo_fn>(x, gensym("getsfinfo"))(x, &info), -1);
    EXPECT_EQ(info.sample_rate, 0x5A5A5A5A);  // untouched
    EXPECT_EQ(getsfinfo(x, nullptr), -1);
}

TEST_F(Accessors, ANullObjectGivesNothing) {
    EXPECT_EQ(getcues(nullptr), nullptr);
    EXPECT_EQ(getcurrentfile(nullptr), nullptr);
    EXPECT_EQ(getbufsize(nullptr), 0);
    setcues(nullptr, nullptr);  // does nothing, and does not crash
}

TEST_F(Accessors, SetcuesWritesTheHeadAndNothingElse) {
    cuedex *x = make();
    cue_record *a = hand_cue(2, nullptr, 100);
    cue_record *b = hand_cue(3, nullptr);
    b->next = a;
    setcues(x, b);
    EXPECT_EQ(getcues(x), b);
    EXPECT_EQ(b->next, a);
    setcues(x, nullptr);  // empties the head; gives nothing back
    EXPECT_EQ(x->cues, nullptr);
    // Reading a record after the head was emptied shows that setcues did not free or change it.
    // Until the head is put back below, only the test's own pointers reach the two records.
    EXPECT_EQ(a->buffer_size, 100);
    x->cues = b;  // destruction gives them back
}

TEST_F(Accessors, GetsfinfoDescribesTheCurrentFile) {
    sound("st.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 1000);
    cuedex *x = make();
    file_entry *f = sfilenew(x, gensym("st.wav"), 0, cuedex_type_count, cuedex_types);
    ASSERT_NE(f, nullptr);
    x->current = f;
    EXPECT_EQ(getcurrentfile(x), f);

    sound_info info;
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(getsfinfo(x, &info), 0);
    EXPECT_EQ(info.sample_rate, 44100);
    // 1000 frames of 2 channels at 2 bytes a sample: 4 bytes a frame, 4000 bytes in all.
    EXPECT_EQ(info.data_size, 4000);
    EXPECT_EQ(info.sample_size, 2);
    EXPECT_EQ(info.format, fourcc("NONE"));
    EXPECT_STREQ(info.file_name, "st.wav");
    EXPECT_EQ(info.extra_info, f->extra_info);
    EXPECT_EQ(info.extra_info & SOUND_LITTLE_ENDIAN, SOUND_LITTLE_ENDIAN);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, 1000);
    EXPECT_EQ(info.frame_size, 4);
    EXPECT_EQ(info.data_offset, f->data_offset);
    // Zero over the 0x5A fill means the call writes the reserved fields too.
    EXPECT_EQ(info.reserved1, 0);
    EXPECT_EQ(info.reserved2, 0);
    EXPECT_EQ(info.reserved3, 0);
    EXPECT_EQ(info.reserved4, 0);
}

TEST_F(Accessors, GetsfinfoCopiesTheNameAsPlainTextUpTo127Characters) {
    const std::string long_name = std::string(200, 'n') + ".aiff";
    const std::string percent_name = "50%s%n%d.aiff";
    for (const std::string &name : {long_name, percent_name}) {
        SCOPED_TRACE(name);
        sound(name, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
        cuedex *x = make();
        x->current = sfilenew(x, gensym(name.c_str()), 0, cuedex_type_count, cuedex_types);
        ASSERT_NE(x->current, nullptr);
        sound_info info;
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_EQ(getsfinfo(x, &info), 0);
        // The long name has 205 characters, so 127 are kept and the null lands at index 127; the
        // 13-character name is kept whole, with its null at 13. Its percent signs would not
        // survive use as a format string.
        EXPECT_EQ(std::string(info.file_name), name.substr(0, 127));
        EXPECT_EQ(info.file_name[std::min<size_t>(name.size(), 127)], '\0');
        rt::free_object(x);
    }
    EXPECT_TRUE(lines().empty());
}

}  // namespace
