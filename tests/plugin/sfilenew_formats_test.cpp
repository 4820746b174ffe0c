// Every container and encoding the host reads, opened the way a preload
// opens it: the object's "sfilenew" with the bare name, no path and the seven
// types. The file is written by libsndfile; the entry must say what
// libsndfile says of it, and the bytes the entry's handle reads at its
// data_offset must decode, by format and extra_info alone, to the samples
// libsndfile decodes.
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/private_methods.h"
#include "host/files.h"
#include "tests/plugin/plugin_env.h"
#include "tests/soundfile/test_bytes.h"
#include "tests/support/sound_formats.h"

namespace {

using namespace plugin_test;
namespace fs = std::filesystem;

// The type list a preload hands to "sfilenew", written out here rather than
// taken from the plug-in, so that a wrong list in the plug-in shows.
const uint32_t seven_types[] = {fourcc("AIFF"), fourcc("Sd2f"), fourcc("AIFC"), fourcc("NxTS"),
                                fourcc("ULAW"), fourcc("WAVE"), fourcc(".WAV")};

// Odd frame counts and 3 channels, so that pad bytes and frame sizes show.
constexpr int channels = 3;
constexpr int rate = 22050;
constexpr int64_t frames = 301;

// Where libsndfile itself finds the first frame: it leaves the file
// positioned there when it opens a file for reading, so reading through
// virtual I/O and asking where it stands gives the offset libsndfile uses.
struct memory_file {
    fixtures::bytes data;
    sf_count_t at = 0;
};

sf_count_t vio_length(void *user) { return sf_count_t(static_cast<memory_file *>(user)->data.size()); }
sf_count_t vio_seek(sf_count_t offset, int whence, void *user) {
    auto *m = static_cast<memory_file *>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : sf_count_t(m->data.size());
    m->at = std::clamp<sf_count_t>(base + offset, 0, sf_count_t(m->data.size()));
    return m->at;
}
sf_count_t vio_read(void *ptr, sf_count_t count, void *user) {
    auto *m = static_cast<memory_file *>(user);
    const sf_count_t n = std::min(count, sf_count_t(m->data.size()) - m->at);
    std::copy_n(m->data.begin() + m->at, n, static_cast<uint8_t *>(ptr));
    m->at += n;
    return n;
}
sf_count_t vio_write(const void *, sf_count_t, void *) { return 0; }
sf_count_t vio_tell(void *user) { return static_cast<memory_file *>(user)->at; }

// -1 when libsndfile cannot open the file.
int64_t libsndfile_data_offset(const fs::path &path) {
    memory_file m{fixtures::read_file(path)};
    SF_VIRTUAL_IO io{vio_length, vio_seek, vio_read, vio_write, vio_tell};
    SF_INFO info{};
    SNDFILE *f = sf_open_virtual(&io, SFM_READ, &info, &m);
    if (f == nullptr) return -1;
    const int64_t at = m.at;
    sf_close(f);
    return at;
}

class SfilenewFormats : public PluginTest {
protected:
    // The object's own "sfilenew", looked up by name as the preload does.
    file_entry *open_by_name(cuedex *x, const std::string &name) {
        auto fn = method_of<sfilenew_fn>(x, gensym("sfilenew"));
        return fn(x, gensym(name.c_str()), 0, 7, seven_types);
    }

    // The entry as a player sees it: its identity, and the samples its handle
    // reads from data_offset, decoded by format and extra_info alone.
    void expect_entry(cuedex *x, file_entry *f, const std::string &name,
                      const fixtures::written_sound &w, const std::vector<double> &samples,
                      uint32_t format, int32_t extra_info, int32_t sample_size) {
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(x->files, f);
        EXPECT_EQ(f->name, gensym(name.c_str()));
        EXPECT_EQ(f->channels, w.channels);
        EXPECT_EQ(f->sample_rate, double(w.sample_rate));
        EXPECT_EQ(f->sample_size, sample_size);
        EXPECT_EQ(f->frames, w.frames);
        EXPECT_EQ(f->data_size, w.frames * w.channels * sample_size);
        EXPECT_EQ(test_bytes::code_text(f->format), test_bytes::code_text(format));
        EXPECT_EQ(f->extra_info, extra_info);
        EXPECT_EQ(f->is_open, 1);
        EXPECT_EQ(f->busy, 0);
        EXPECT_EQ(f->refnum, 0);
        ASSERT_NE(f->async_file, nullptr);

        std::vector<char> data(size_t(std::max(f->data_size, 0)));
        async_params *p = asyncfile_params_new();
        ASSERT_NE(p, nullptr);
        p->file = f->async_file;
        p->flags = ASYNC_SYNCHRONOUS;
        p->count = f->data_size;
        p->buffer = data.data();
        p->position = f->data_offset;
        asyncfile_read(p);
        const int32_t result = p->result;
        asyncfile_params_free(p);
        ASSERT_EQ(result, HOST_NO_ERR);

        sound_info info{};
        info.format = f->format;
        info.extra_info = f->extra_info;
        info.sample_size = f->sample_size;
        ASSERT_EQ(samples.size(), size_t(w.frames) * size_t(w.channels));
        for (size_t i = 0; i < samples.size(); ++i) {
            const auto *at = reinterpret_cast<const uint8_t *>(&data[i * size_t(sample_size)]);
            ASSERT_NEAR(test_bytes::decode_sample(at, info), samples[i], 1e-12) << "sample " << i;
        }
        EXPECT_TRUE(lines().empty()) << lines().front();
    }
};

class StandardFormats : public SfilenewFormats,
                        public testing::WithParamInterface<sound_formats::format_case> {};

TEST_P(StandardFormats, FoundTypedAndOpenedAsLibsndfileWroteIt) {
    const sound_formats::format_case &c = GetParam();
    const std::string name = std::string(c.label) + ".snd";
    const fixtures::written_sound w = fixtures::write_sound(folder_ / name, c.sf_format, channels, rate, frames);
    ASSERT_TRUE(w.ok) << w.error;
    const std::vector<double> samples = fixtures::read_sound(folder_ / name);
    cuedex *x = make();
    file_entry *f = open_by_name(x, name);
    expect_entry(x, f, name, w, samples, c.format, c.extra_info, c.sample_size);
    if (HasFatalFailure()) return;
    EXPECT_EQ(f->data_offset, libsndfile_data_offset(folder_ / name));
    // Asking again finds the same entry and opens nothing more.
    EXPECT_EQ(open_by_name(x, name), f);
    EXPECT_EQ(table_length(x), 1);
}

INSTANTIATE_TEST_SUITE_P(Libsndfile, StandardFormats, testing::ValuesIn(sound_formats::libsndfile_formats),
                         [](const testing::TestParamInfo<sound_formats::format_case> &i) {
                             return std::string(i.param.label);
                         });

// Sound Designer II as libsndfile writes it (the data fork, and the resource
// fork as a bare fork in ._NAME), and the same fork moved where a copy to a
// volume without forks puts it: wrapped in AppleDouble in ._NAME, or in
// .AppleDouble/NAME.
struct sd2_case {
    const char *label;
    int subformat;
    int32_t sample_size;
    bool moved;
    fixtures::fork_place place;
};

const sd2_case sd2_cases[] = {
    {"s8_bare", SF_FORMAT_PCM_S8, 1, false, fixtures::fork_place::bare_dot_underscore},
    {"pcm16_bare", SF_FORMAT_PCM_16, 2, false, fixtures::fork_place::bare_dot_underscore},
    {"pcm24_bare", SF_FORMAT_PCM_24, 3, false, fixtures::fork_place::bare_dot_underscore},
    {"pcm32_bare", SF_FORMAT_PCM_32, 4, false, fixtures::fork_place::bare_dot_underscore},
    {"pcm16_apple_double", SF_FORMAT_PCM_16, 2, true, fixtures::fork_place::apple_double},
    {"pcm24_apple_double", SF_FORMAT_PCM_24, 3, true, fixtures::fork_place::apple_double},
    {"pcm16_apple_double_folder", SF_FORMAT_PCM_16, 2, true, fixtures::fork_place::apple_double_folder},
};

class Sd2Formats : public SfilenewFormats, public testing::WithParamInterface<sd2_case> {};

TEST_P(Sd2Formats, DataForkIsAllSoundAndTheForkGivesTheFormat) {
    const sd2_case &c = GetParam();
    const std::string name = std::string(c.label) + ".sd2";
    const fs::path path = folder_ / name;
    const fs::path bare = folder_ / ("._" + name);
    const fixtures::written_sound w = fixtures::write_sd2(path, channels, rate, frames, c.subformat);
    ASSERT_TRUE(w.ok) << w.error;
    ASSERT_TRUE(fs::exists(bare)) << "libsndfile wrote no resource fork";
    // Decoded while libsndfile can still find its own fork.
    const std::vector<double> samples = fixtures::read_sound(path);
    if (c.moved) {
        const fixtures::bytes fork = fixtures::read_file(bare);
        fs::remove(bare);
        fixtures::write_fork(path, fork, c.place);
    }
    cuedex *x = make();
    file_entry *f = open_by_name(x, name);
    expect_entry(x, f, name, w, samples, fourcc("NONE"), 0, c.sample_size);
    if (HasFatalFailure()) return;
    EXPECT_EQ(f->data_offset, 0);
    EXPECT_EQ(uintmax_t(f->data_size), fs::file_size(path));
}

INSTANTIATE_TEST_SUITE_P(Libsndfile, Sd2Formats, testing::ValuesIn(sd2_cases),
                         [](const testing::TestParamInfo<sd2_case> &i) { return std::string(i.param.label); });

}  // namespace
