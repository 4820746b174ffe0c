// sound_check: compares what a patch or a script rendered with libsndfile's
// decode of the sound it played.
//
//   sound_check [--find MAX] SOURCE FIRST END RENDER...
//
// The RENDERs' channels, taken in order (a mono file per array as soundfiler
// writes one, or one file of several channels as cuehost records), must hold
// exactly libsndfile's decode of SOURCE's frames [FIRST, END) (END 0: to the
// end of the file), narrowed to 32-bit floats: channel K of the render is
// channel K of the source, a render channel beyond the source's is silent,
// and everything after END is silent up to the render's end. With --find
// MAX the sound may begin up to MAX frames late (a message whose block is
// not known beforehand): the first frame that is not silent in any channel
// is taken as the start, and everything before it must be silent.
// Exit status 0 when every sample is as expected; 1 with what differs.
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct decoded {
    int channels = 0;
    long frames = 0;
    std::vector<float> samples;  // interleaved
};

bool decode(const char *path, decoded &out) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path, SFM_READ, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "sound_check: cannot read %s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    out.channels = info.channels;
    out.frames = static_cast<long>(info.frames);
    out.samples.assign(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels), 0.0f);
    // Decoded as doubles and narrowed, as a 32-bit float path narrows them.
    std::vector<double> wide(out.samples.size());
    const sf_count_t got = sf_readf_double(f, wide.data(), info.frames);
    sf_close(f);
    if (got != info.frames) {
        std::fprintf(stderr, "sound_check: %s: read %lld of %lld frames\n", path, static_cast<long long>(got),
                     static_cast<long long>(info.frames));
        return false;
    }
    std::transform(wide.begin(), wide.end(), out.samples.begin(), [](double v) { return static_cast<float>(v); });
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: sound_check [--find MAX | --at FRAME] SOURCE FIRST END RENDER...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    int a = 1;
    long find = -1, at = 0;
    if (a + 1 < argc && std::string(argv[a]) == "--find") {
        find = std::atol(argv[a + 1]);
        a += 2;
    } else if (a + 1 < argc && std::string(argv[a]) == "--at") {
        // The sound starts exactly at this frame of the render (a play that
        // lands on its sample inside the block where the recording began).
        at = std::atol(argv[a + 1]);
        a += 2;
    }
    if (argc - a < 4) return usage();
    decoded source;
    if (!decode(argv[a], source)) return 1;
    const long first = std::atol(argv[a + 1]);
    long end = std::atol(argv[a + 2]);
    if (end == 0 || end > source.frames) end = source.frames;
    if (first < 0 || first > end) return usage();

    // The render's channels, each as its own column.
    std::vector<std::vector<float>> columns;
    for (int r = a + 3; r < argc; ++r) {
        decoded render;
        if (!decode(argv[r], render)) return 1;
        for (int c = 0; c < render.channels; ++c) {
            std::vector<float> column(static_cast<size_t>(render.frames));
            for (long i = 0; i < render.frames; ++i)
                column[static_cast<size_t>(i)] = render.samples[static_cast<size_t>(i * render.channels + c)];
            columns.push_back(std::move(column));
        }
    }
    const long length = static_cast<long>(columns.front().size());
    for (const auto &column : columns)
        if (static_cast<long>(column.size()) != length) {
            std::fprintf(stderr, "sound_check: the renders differ in length\n");
            return 1;
        }
    if (static_cast<long>(columns.size()) < source.channels) {
        std::fprintf(stderr, "sound_check: %zu render channels for %d source channels\n", columns.size(),
                     source.channels);
        return 1;
    }

    long offset = at;
    if (find >= 0) {
        offset = length;
        for (const auto &column : columns)
            for (long i = 0; i < length && i < offset; ++i)
                if (column[static_cast<size_t>(i)] != 0.0f) offset = i;
        // A sound that begins with silence of its own starts that much earlier.
        long lead = 0;
        while (first + lead < end) {
            bool silent = true;
            for (int c = 0; c < source.channels; ++c)
                silent = silent && source.samples[static_cast<size_t>((first + lead) * source.channels + c)] == 0.0f;
            if (!silent) break;
            ++lead;
        }
        offset -= lead;
        if (offset < 0 || offset > find) {
            std::fprintf(stderr, "sound_check: the sound starts at frame %ld of the render, not within %ld\n",
                         offset, find);
            return 1;
        }
        std::printf("sound_check: the sound starts at frame %ld of the render\n", offset);
    }

    long bad = 0;
    for (size_t c = 0; c < columns.size(); ++c) {
        for (long i = 0; i < length; ++i) {
            const long frame = first + i - offset;
            float want = 0.0f;
            if (i >= offset && frame < end && static_cast<int>(c) < source.channels)
                want = source.samples[static_cast<size_t>(frame * source.channels) + c];
            const float have = columns[c][static_cast<size_t>(i)];
            if (have != want && bad++ < 5)
                std::fprintf(stderr, "sound_check: channel %zu frame %ld (source frame %ld): %.9g, expected %.9g\n",
                             c + 1, i, frame, static_cast<double>(have), static_cast<double>(want));
        }
    }
    if (bad != 0) {
        std::fprintf(stderr, "sound_check: %ld samples differ\n", bad);
        return 1;
    }
    if (end - first > length - offset) {
        std::fprintf(stderr, "sound_check: the render (%ld frames) is shorter than the sound (%ld)\n", length - offset,
                     end - first);
        return 1;
    }
    return 0;
}
