// "preload": parsing the request, finding or making the cue, choosing the
// file, sizing the region and the buffers, and handing the load to the
// scheduler thread.
//
// Everything about the owner goes through its private methods, looked up by
// name right before each call, so that any object that offers them can own
// a cue list filled by this code; only the object header is read directly
// (for the class name of console lines).
#include "cues/preload.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/class_state.h"
#include "core/private_methods.h"
#include "core/shared_words.h"
#include "cues/clear.h"
#include "cues/load_pipeline.h"

namespace {

// A 64-bit real truncated toward zero to a 64-bit integer. Values that no
// 64-bit integer holds (huge ms values, infinities, NaN) give the integer
// that the hardware's own conversion gives for them, INT64_MIN, whose low 32
// bits are 0: a request so far off then lands on frame 0 instead of on an
// arbitrary frame, and no conversion is undefined.
int64_t truncate_to_i64(double v) {
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// The low 32 bits of a 64-bit integer, as a signed word.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// ms x rate x 0.001, multiplied in this order, truncated, low 32 bits.
int32_t frame_at(double ms, double sample_rate) {
    return low32(truncate_to_i64(ms * sample_rate * 0.001));
}

// A real truncated toward zero to a 32-bit integer; beyond the 32-bit range
// the nearest end of it, and 0 for NaN. Used for the back flag, whose one
// meaning is zero or not: 2^32 must not wrap round to "no back buffer".
int32_t saturate_to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(v);
}

// The 32-bit real a cue keeps of a millisecond value. Atoms only ever carry
// 32-bit reals, but preload_cue takes any double: out of range it is the
// infinity of its sign rather than an undefined conversion.
float to_ms32(double v) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// The region of one request, in frames and bytes.
struct region {
    int32_t start_offset = 0;  // SF x FS
    int32_t end_position = 0;
    int32_t count = 0;
    int32_t back_count = 0;
};

// Products of frames and frame sizes are formed in 64 bits, so that no
// request, however wild its start or end, makes the arithmetic overflow;
// the fields then keep the low 32 bits. count and back_count never leave
// [0, L], so a read can never run past a buffer.
//
// The primary buffer holds sound data only, never header bytes: a start
// frame below 0 (a negative start, a start that wraps to a negative frame,
// or the frame before the first of a file that has none) becomes frame 0.
// An end below 0 then lies before the start, and the cue runs to the end of
// the file as any such cue does. (The back buffer holds the bytes of the
// file that end at the anchor, whatever they are, as players expect.)
region region_for(void *x, const file_entry *f, int32_t number, host_symbol *file_name,
                  double start, double end, int32_t back_flag, int32_t frame_size,
                  int32_t whole_buffer) {
    const char *cls = class_name_of(x);
    const int64_t fs = frame_size;
    const int64_t L = whole_buffer;
    region r;

    int32_t sf = frame_at(start, f->sample_rate);
    if (sf > f->frames) {
        error("%s: %s: cue past end of file", cls, file_name->s_name);
        sf = low32(static_cast<int64_t>(f->frames) - 1);
    }
    if (sf < 0) sf = 0;
    int32_t ef = frame_at(end, f->sample_rate);
    if (ef > f->frames) {
        post("%s: truncating cue %ld", cls, static_cast<long>(number));
        ef = f->frames;
    }

    int64_t length;
    if (ef != 0 && ef >= sf) {
        length = static_cast<int64_t>(ef) - sf;
        r.end_position = low32(static_cast<int64_t>(ef) * fs + f->data_offset);
    } else {
        length = static_cast<int64_t>(f->frames) - sf;
        r.end_position = f->data_size;
    }
    const int64_t start_bytes = static_cast<int64_t>(sf) * fs;
    r.start_offset = low32(start_bytes);

    // length <= L before the product keeps it within 64 bits.
    int64_t count = length >= L ? L : length * fs;
    if (count > L) count = L;
    if (count < 0) count = 0;
    r.count = static_cast<int32_t>(count);

    if (back_flag != 0) {
        int64_t back;
        // Tested on the 32-bit end the cue keeps, which is what the back
        // read tests for its anchor: the two never disagree, even for a
        // double too small to survive the narrowing.
        if (to_ms32(end) == 0.0f)
            back = start_bytes - f->data_offset;
        else
            back = low32(truncate_to_i64(static_cast<double>(r.end_position) - static_cast<double>(sf) * static_cast<double>(fs)));
        if (back > L) back = L;
        if (back < 0) back = 0;
        r.back_count = static_cast<int32_t>(back);
    }
    return r;
}

// The request's first number atoms: tag 2 widened, tag 1 converted; any
// other tag ends the parse.
bool number_of(const host_atom &a, double &out) {
    if (a.a_type == ATOM_FLOAT) {
        out = static_cast<double>(a.a_w.w_float);
        return true;
    }
    if (a.a_type == ATOM_LONG) {
        out = static_cast<double>(a.a_w.w_long);
        return true;
    }
    return false;
}

}  // namespace

// [any thread]
void preload_message(void *x, host_symbol *s, int16_t argc, host_atom *argv) {
    defer(x, preload_body, s, argc, argv);
}

void preload_body(void *x, host_symbol *, int16_t argc, host_atom *argv) {
    const char *cls = class_name_of(x);
    if (argc <= 0 || argv == nullptr || argv[0].a_type != ATOM_LONG) {
        error("%s: preload: requires cue number", cls);
        return;
    }
    const int32_t number = argv[0].a_w.w_long;
    if (number <= 1) {
        error("%s: preload: illegal cue number %ld", cls, static_cast<long>(number));
        return;
    }

    int i = 1;
    host_symbol *file_name = nullptr;
    if (i < argc && argv[i].a_type == ATOM_SYMBOL && argv[i].a_w.w_sym != nullptr) {
        file_name = argv[i].a_w.w_sym;
        ++i;
    } else {
        file_entry *current = method_of<getcurrentfile_fn>(x, g_cuedex.s_getcurrentfile)(x);
        if (current == nullptr) {
            error("%s: preload: no current file", cls);
            return;
        }
        file_name = current->name;
    }

    // start, end, back flag, factor
    double values[4] = {0.0, 0.0, 0.0, 1.0};
    for (double &v : values) {
        if (i >= argc || !number_of(argv[i], v)) break;
        ++i;
    }
    // Truncated toward zero: 0.7 gives 0, -1.5 gives -1.
    const int32_t back_flag = saturate_to_i32(values[2]);

    preload_cue(x, number, file_name, values[0], values[1], values[3], back_flag);
}

void preload_cue(void *x, int32_t number, host_symbol *file_name, double start_ms,
                 double end_ms, double factor, int32_t back_flag) {
    const char *cls = class_name_of(x);
    if (file_name == nullptr) file_name = g_cuedex.s_empty;

    cue_record *cue = method_of<getcues_fn>(x, g_cuedex.s_getcues)(x);
    while (cue != nullptr && cue->number != number) cue = next_cue(cue);

    bool is_new = false;
    if (cue == nullptr) {
        cue = reinterpret_cast<cue_record *>(t_getbytes(static_cast<int32_t>(sizeof(cue_record))));
        if (cue == nullptr) {
            error("%s: out of memory loading cue %ld", cls, static_cast<long>(number));
            return;
        }
        // Complete before it is linked in: a player walking the list never
        // meets a half-made record.
        std::memset(cue, 0, sizeof *cue);
        cue->number = number;
        cue->factor = factor;
        cue->back_flag = back_flag;
        set_next(cue, method_of<getcues_fn>(x, g_cuedex.s_getcues)(x));
        method_of<setcues_fn>(x, g_cuedex.s_setcues)(x, cue);
        is_new = true;
    }

    if (cue_loading(cue) != 0) return;

    file_entry *f = nullptr;
    if (cue->file != nullptr && cue->file->name == file_name) {
        f = cue->file;
    } else {
        f = method_of<sfilenew_fn>(x, g_cuedex.s_sfilenew)(x, file_name, 0, cuedex_type_count,
                                                           cuedex_types);
        if (f == nullptr) {
            if (is_new) remove_cue(x, cue);
            return;
        }
    }

    // The readers refuse a frame size of 0, but an entry can come from any
    // object that offers "sfilenew": one without whole frames is refused
    // here, before anything is printed about its region or divided by it.
    const int64_t frame_size64 = static_cast<int64_t>(f->sample_size) * f->channels;
    if (frame_size64 <= 0 || frame_size64 > INT32_MAX) {
        error("%s: %s: bad frame size %ld", cls, file_name->s_name, static_cast<long>(frame_size64));
        if (is_new) remove_cue(x, cue);
        return;
    }
    const int32_t fs = static_cast<int32_t>(frame_size64);

    const int32_t K = method_of<getbufsize_fn>(x, g_cuedex.s_getbufsize)(x);
    const int32_t L = K > 0 ? (K / fs) * fs : 0;
    const region r = region_for(x, f, number, file_name, start_ms, end_ms, back_flag, fs, L);

    char *buffer = t_getbytes(K);
    char *back_buffer = back_flag != 0 ? t_getbytes(K) : nullptr;
    auto *staging = reinterpret_cast<cue_record *>(t_getbytes(static_cast<int32_t>(sizeof(cue_record))));
    auto *request = reinterpret_cast<load_request *>(t_getbytes(static_cast<int32_t>(sizeof(load_request))));
    if (buffer == nullptr || (back_flag != 0 && back_buffer == nullptr) || staging == nullptr ||
        request == nullptr) {
        error("%s: out of memory loading cue %ld", cls, static_cast<long>(number));
        if (is_new) remove_cue(x, cue);
        if (buffer != nullptr) t_freebytes(buffer, K);
        if (back_buffer != nullptr) t_freebytes(back_buffer, K);
        if (staging != nullptr) t_freebytes(staging, static_cast<int32_t>(sizeof(cue_record)));
        if (request != nullptr) t_freebytes(request, static_cast<int32_t>(sizeof(load_request)));
        return;
    }

    std::memset(staging, 0, sizeof *staging);
    staging->buffer = buffer;
    staging->count = r.count;
    staging->start_ms = to_ms32(start_ms);
    staging->end_ms = to_ms32(end_ms);
    staging->back_flag = back_flag;
    staging->file = f;
    staging->buffer_size = K;
    staging->end_position = r.end_position;
    staging->start_offset = r.start_offset;
    staging->factor = factor;
    staging->back_buffer = back_buffer;
    staging->back_count = r.back_count;
    staging->back_size = back_flag != 0 ? K : 0;

    request->owner = x;
    request->file = f;
    request->target = cue;
    request->staging = staging;

    // Accepted: from here the cue and the entry stay valid until the install
    // takes these counts back (core/pending_loads.h).
    ++cue->pending;
    ++f->pending;

    host_atom a{};
    a.a_type = ATOM_OBJECT;
    a.a_w.w_obj = request;
    schedule_delay(x, load_start, 0.0, nullptr, 1, &a);
}
