// Commands that look into an object as a player would: its cues and file
// entries read by their published layouts, "getsfinfo", "assist", and the
// bytes of a cue's buffers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/private_methods.h"
#include "core/records.h"
#include "core/shared_words.h"
#include "cuehost/commands.h"
#include "cuehost/plain_files.h"
#include "cuehost/targets.h"
#include "cuehost/text.h"
#include "runtime/runtime.h"

namespace cuehost {

namespace {

// Returns void so that a command can report bad arguments and leave in one statement, `return
// usage(...)`.
void usage(const char *form) { script_error(std::string("bad arguments; usage: ") + form); }

// A list is never this long; meeting the bound means its links loop, and
// the walk stops instead of hanging.
constexpr int walk_limit = 1 << 20;

// The leading space lets each field be appended straight to the line built so far.
std::string kv(const char *key, const std::string &value) { return std::string(" ") + key + "=" + value; }
std::string kv(const char *key, int64_t value) { return kv(key, std::to_string(value)); }

// ready and loading go through acquire loads because loading can be set on the scheduler thread or
// in the file service. The remaining fields are read plainly, which holds only while this runs on
// the main thread, the one that changes them.
std::string cue_line(cue_record *c) {
    std::string line = "cue " + std::to_string(c->number);
    line += kv("ready", load_word(c->ready));
    line += kv("loading", load_word(c->loading));
    // A record that names no entry, such as one emptied by retire_cue, prints "none" instead of
    // following a null pointer.
    line += kv("file", c->file != nullptr ? name_text(c->file->name) : "none");
    line += kv("count", c->count);
    line += kv("buffer_size", c->buffer_size);
    line += kv("start_offset", c->start_offset);
    line += kv("end_position", c->end_position);
    line += kv("start_ms", real_text(c->start_ms));
    line += kv("end_ms", real_text(c->end_ms));
    line += kv("back_flag", c->back_flag);
    line += kv("back_count", c->back_count);
    line += kv("back_size", c->back_size);
    line += kv("factor", real_text(c->factor));
    return line;
}

// `current` is only compared by address, so it may be null; then no entry shows current=1. busy
// needs the acquire load for the same reason as a cue's loading.
std::string file_line(file_entry *f, const file_entry *current) {
    std::string line = "file " + name_text(f->name);
    line += kv("channels", f->channels);
    line += kv("sample_size", f->sample_size);
    line += kv("data_offset", f->data_offset);
    line += kv("data_size", f->data_size);
    line += kv("frames", f->frames);
    line += kv("sample_rate", real_text(f->sample_rate));
    line += kv("format", fourcc_text(f->format));
    line += kv("extra_info", f->extra_info);
    line += kv("busy", load_word(f->busy));
    line += kv("is_open", f->is_open);
    line += kv("current", f == current ? 1 : 0);
    return line;
}

void cmd_cues(session &, args a) {
    if (a.size() != 1) return usage("cues TARGET");
    cuedex *x = find_cue_list(a[0]);
    if (x == nullptr) return;
    // first_cue lives inside the object and is not reached through x->cues, so it is printed
    // separately, ahead of the list.
    rt::console_line(cue_line(&x->first_cue));
    int n = 0;
    for (cue_record *c = x->cues; c != nullptr; c = c->next) {
        // The count is tested before printing: 1048576 linked cues are printed, and one more ends
        // the command with the error.
        if (++n > walk_limit) return script_error("cues: the cue list does not end");
        rt::console_line(cue_line(c));
    }
}

void cmd_files(session &, args a) {
    if (a.size() != 1) return usage("files TARGET");
    cuedex *x = find_cue_list(a[0]);
    if (x == nullptr) return;
    int n = 0;
    for (file_entry *f = x->files; f != nullptr; f = f->next) {
        if (++n > walk_limit) return script_error("files: the file table does not end");
        rt::console_line(file_line(f, x->current));
    }
}

// Number 1 always means the embedded first_cue, so a linked record numbered 1 is not reached.
// Among linked cues the first match wins. Null means no match within walk_limit records, so a
// looping list also ends here.
cue_record *find_cue(cuedex *x, int32_t number) {
    if (number == 1) return &x->first_cue;
    int n = 0;
    for (cue_record *c = x->cues; c != nullptr && ++n <= walk_limit; c = c->next)
        if (c->number == number) return c;
    return nullptr;
}

// The first `count` bytes of the block, never more than it holds: a count
// beyond the block's size is the plug-in's fault and must not make cuehost
// read past the block.
bool write_bytes(const std::string &path, const char *block, int32_t count, int32_t size) {
    // With count 4000 and size 1024, n is 1024. A negative count or size, or a null block, gives
    // 0, and the file is then still written, with no bytes.
    int32_t n = count < size ? count : size;
    if (block == nullptr || n < 0) n = 0;
    std::string why;
    if (!write_regular_file(path, block, static_cast<size_t>(n), &why)) {
        script_error("cannot write " + path + ": " + why);
        return false;
    }
    return true;
}

void cmd_dumpcue(session &, args a) {
    int32_t number = 0;
    // The size test comes first, so a[1] is read only when it exists.
    if (a.size() < 3 || a.size() > 4 || !long_value(a[1], number))
        return usage("dumpcue TARGET N FILE [BACKFILE]");
    cuedex *x = find_cue_list(a[0]);
    if (x == nullptr) return;
    cue_record *c = find_cue(x, number);
    if (c == nullptr)
        return script_error("dumpcue: " + target_text(a[0]) + " has no cue " + std::to_string(number));
    // A failed first write ends the command, so BACKFILE is not attempted after it.
    if (!write_bytes(word_text(a[2]), c->buffer, c->count, c->buffer_size)) return;
    if (a.size() == 4) write_bytes(word_text(a[3]), c->back_buffer, c->back_count, c->back_size);
}

void cmd_sfinfo(session &, args a) {
    if (a.size() != 1) return usage("sfinfo TARGET");
    // Unlike the cue commands this takes any target, since it relies on the object's "getsfinfo"
    // method and not on the cuedex layout.
    void *x = find_target(a[0]);
    if (x == nullptr) return;
    auto fn = optional_method_of<getsfinfo_fn>(x, gensym("getsfinfo"));
    if (fn == nullptr) return script_error(target_text(a[0]) + " has no getsfinfo");
    sound_info info;
    // Fields the method leaves alone print as zero instead of leftover stack bytes.
    std::memset(&info, 0, sizeof info);
    const int32_t result = fn(x, &info);
    // On a nonzero result only the code is printed, and info is not looked at.
    if (result != 0) {
        rt::console_line("sfinfo " + std::to_string(result));
        return;
    }
    // The name is the callee's bytes: read no further than the field, even
    // when no zero byte ends it.
    char name[sizeof info.file_name + 1];
    std::memcpy(name, info.file_name, sizeof info.file_name);
    name[sizeof info.file_name] = '\0';
    std::string line = "sfinfo";
    line += kv("sample_rate", info.sample_rate);
    line += kv("data_size", info.data_size);
    line += kv("sample_size", info.sample_size);
    line += kv("format", fourcc_text(info.format));
    line += kv("file_name", name_text(gensym(name)));
    line += kv("extra_info", info.extra_info);
    line += kv("channels", info.channels);
    line += kv("frames", info.frames);
    line += kv("frame_size", info.frame_size);
    line += kv("data_offset", info.data_offset);
    rt::console_line(line);
}

void cmd_assist(session &, args a) {
    int32_t index = 0;
    int32_t kind = 0;
    if (a.size() == 3 && is_word(a[1], "inlet")) kind = 1;
    if (a.size() == 3 && is_word(a[1], "outlet")) kind = 2;
    // kind stays 0 unless there are exactly three arguments and a known word, so testing it first
    // also guards the read of a[2].
    if (kind == 0 || !long_value(a[2], index)) return usage("assist TARGET inlet|outlet INDEX");
    void *x = find_target(a[0]);
    if (x == nullptr) return;
    auto fn = optional_method_of<assist_fn>(x, gensym("assist"));
    if (fn == nullptr) return script_error(target_text(a[0]) + " has no assist");
    // The marker fills the whole buffer, so any byte the method writes shows,
    // even one that happens to equal a marker byte elsewhere.
    constexpr size_t size = 512;
    constexpr char marker = '\x7f';
    char text[size];
    std::memset(text, marker, size);
    fn(x, nullptr, kind, index, text);
    size_t untouched = 0;
    while (untouched < size && text[untouched] == marker) ++untouched;
    // A method that wrote nothing prints no line, while one that wrote an empty string changed the
    // first byte to zero and prints an empty line.
    if (untouched == size) return;
    // The length is bounded by the buffer, so text without a closing zero is not read past its 512
    // bytes.
    rt::console_line(std::string(text, strnlen(text, size)));
}

const command table[] = {
    {"cues", cmd_cues},     {"files", cmd_files},   {"dumpcue", cmd_dumpcue},
    {"sfinfo", cmd_sfinfo}, {"assist", cmd_assist},
};

}  // namespace

// The span points into the static table, so it stays valid for as long as the program runs.
std::span<const command> inspect_commands() { return table; }

}  // namespace cuehost
