// A storm of plays, stops, reloads, removals, list frees and audio on and
// off across several players and lists, and the show messages (gain,
// crossfades, fades, loops, pause, resume, seek, speed, where, report), in real time and offline, from a
// fixed draw of the random numbers. Whatever happens, the host finds nothing
// wrong (no allocator or audio-thread fault, no block out at exit, no sanitizer report), and no
// sample leaves [-1, 1]: each file holds at most a quarter of full scale,
// so even three players summed stay inside.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/player/player_support.h"
#include "tests/support/fixtures.h"

namespace {

using namespace player_test;

bool write_quarter(const std::filesystem::path &path, int format, int channels, int rate, int64_t frames) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    std::vector<double> data(static_cast<size_t>(frames) * channels);
    for (int64_t k = 0; k < frames; ++k)
        for (int ch = 0; ch < channels; ++ch)
            data[k * channels + ch] = 0.25 * fixtures::signal_value(k, ch) / 0.9;
    const bool ok = sf_writef_double(f, data.data(), frames) == frames;
    sf_close(f);
    return ok;
}

struct storm_file {
    const char *name;
    int format;
    int channels;
    int rate;
};

const storm_file storm_files[] = {
    {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100},
    {"b.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1, 22050},
    {"c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, 48000},
    {"d.au", SF_FORMAT_AU | SF_FORMAT_ULAW, 2, 44100},
};

// lists_while_on: lists change (reloads, removals, frees) while audio runs
// too, not only between renders.
std::string storm_script(unsigned draw, bool lists_while_on) {
    std::mt19937 rng(draw);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char *lists[] = {"L1", "L2"};
    const double factors[] = {1, 1, 0.5, -1, 1.3, -0.8, 2, 0.9};
    std::ostringstream s;
    s << "new cueplay~ L1\nnew cueplay~ L1 1\nnew cueplay~ L2 4\n";
    int players[3] = {1, 2, 3};  // their handles
    int next_handle = 4;
    auto preload = [&](const char *list, int cue) {
        const storm_file &f = storm_files[pick(4)];
        const int start = pick(1500);
        const int end = pick(3) == 0 ? 0 : start + 50 + pick(2500);
        s << list << " preload " << cue << " " << f.name << " " << start << " " << end << " " << pick(2) << " "
          << factors[pick(8)] << "\n";
    };
    auto make_list = [&](const char *list) {
        ++next_handle;
        s << "new cuedex~ " << list << " 20160\n" << list << " open " << storm_files[pick(4)].name << "\n";
        for (int cue = 2; cue <= 5; ++cue) preload(list, cue);
    };
    for (const char *l : lists) make_list(l);
    s << "sync\nrecord storm.wav\n";
    bool on = false;
    for (int step = 0; step < 260; ++step) {
        const char *list = lists[pick(2)];
        switch (pick(12)) {
        case 0: case 1: case 2: case 3:
            s << "@" << players[pick(3)] << " " << 1 + pick(5) << "\n";
            break;
        case 4:
            s << "@" << players[pick(3)] << (pick(2) ? " stop\n" : " 0\n");
            break;
        case 5:
            if (!on || lists_while_on) preload(list, 2 + pick(4));
            break;
        case 6:
            if (!on) s << list << " clear " << 2 + pick(4) << "\n";
            break;
        case 7:
            if (on && !lists_while_on) break;
            s << "free " << list << "\n";
            make_list(list);
            break;
        case 8:
            s << "@" << players[pick(3)] << " set " << lists[pick(2)] << "\n";
            break;
        case 10: {
            // A player freed in the middle of its play, its reads in flight,
            // and made again.
            const int k = pick(3);
            s << "free @" << players[k] << "\nnew cueplay~ " << list << " " << 1 + pick(3) << "\n";
            players[k] = next_handle++;
            break;
        }
        case 9:
            s << (on ? "dsp off\n" : "dsp on\n");
            on = !on;
            break;
        case 11: {
            // The show messages, in whatever state the player is in. A gain
            // of at most 0.6 keeps two plays of a crossfade on three players
            // inside full scale.
            const int p = players[pick(3)];
            switch (pick(11)) {
            case 0: s << "@" << p << " gain 0." << pick(7) << " " << pick(200) << "\n"; break;
            case 1: s << "@" << p << " xfade " << pick(300) << "\n"; break;
            case 2: s << "@" << p << " fade " << pick(100) << " " << pick(100) << "\n"; break;
            case 3: s << "@" << p << " loop " << pick(2) << " " << pick(100) << " " << (pick(2) ? 0 : 150 + pick(300)) << "\n"; break;
            case 4: s << "@" << p << " pause\n"; break;
            case 5: s << "@" << p << " resume\n"; break;
            case 6: s << "@" << p << " seek " << pick(800) << "\n"; break;
            case 7: s << "@" << p << " speed " << 0.25 * (1 + pick(8)) << " " << pick(100) << "\n"; break;
            case 8: s << "@" << p << " where\n"; break;
            case 9: s << "@" << p << " report " << (pick(2) ? 0 : 20 + pick(100)) << "\n"; break;
            default: s << "@" << p << " stop " << pick(200) << "\n"; break;
            }
            break;
        }
        default:
            break;
        }
        if (on) s << "wait 0.0" << 1 + pick(3) << "\n";
        else s << "render 0.0" << 1 + pick(5) << "\n";
    }
    s << "dsp off\n";
    for (int h : players) s << "@" << h << " loop 0\n@" << h << " stop\n";
    s << "render 0.01\nrecord off\nsync\nmem\n";
    return s.str();
}

void run_storm(bool lists_while_on) {
    fixtures::temp_folder dir("cueplay-storm");
    for (const storm_file &f : storm_files)
        ASSERT_TRUE(write_quarter(dir / f.name, f.format, f.channels, f.rate, 2 * f.rate));
    for (unsigned draw : {1u, 2u, 3u}) {
        const std::string script = storm_script(draw, lists_while_on);
        // CUEPLAY_STORM_KEEP=FOLDER keeps each draw's script there, to run
        // it again by hand.
        if (const char *keep = std::getenv("CUEPLAY_STORM_KEEP"))
            std::ofstream(std::string(keep) + "/storm" + (lists_while_on ? "on" : "off") + std::to_string(draw) + ".cuehost") << script;
        const run_result r = run_script(dir.path(), script);
        EXPECT_EQ(r.status, 0) << "draw " << draw << "\n" << r.text();
        for (const auto &l : r.lines) {
            EXPECT_EQ(l.rfind("error: host:", 0), std::string::npos) << "draw " << draw << ": " << l;
            EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << "draw " << draw << ": " << l;
            EXPECT_EQ(l.find("runtime error"), std::string::npos) << "draw " << draw << ": " << l;
        }
        // The storm did play: cues ended and vanished along the way.
        int ended = 0, vanished = 0;
        for (const auto &l : r.lines) {
            ended += l.find(": done ") != std::string::npos;
            vanished += l.find(": vanished ") != std::string::npos;
        }
        EXPECT_GT(ended, 10) << "draw " << draw;
        EXPECT_GT(vanished, 2) << "draw " << draw;
        std::printf("draw %u: %d done, %d vanished, %zu lines\n", draw, ended, vanished, r.lines.size());
        const decoded out = decode(dir / "storm.wav");
        ASSERT_GT(out.frames(), 0) << "draw " << draw;
        int64_t outside = 0;
        for (float v : out.samples) outside += !(v >= -1.0f && v <= 1.0f);
        EXPECT_EQ(outside, 0) << "draw " << draw;
    }
}

// Plays, stops, players freed and made again, dsp on and off in real time;
// the lists change between renders only.
TEST(PlayerStorm, NothingGoesWrongAndNoSampleLeavesFullScale) { run_storm(false); }

// The same, with lists reloaded, emptied and freed while audio runs: this
// needs the host to hold back memory given back while audio runs until the
// blocks that began before have finished (host/audio.h), as a player may
// be reading the cue's records in the block under way.
TEST(PlayerStorm, ListsChangingWhileAudioRunsToo) { run_storm(true); }

}  // namespace
