// The cue code reaches its owner only through the private methods: an object
// of another class, whose record looks nothing like a cuedex~ inside, owns a
// cue list that preload_cue and the install fill and remove_cue empties.
//
// Its record keeps decoys where a cuedex~ keeps its list, file table, current
// file and buffer size, so code that read those fields directly would find
// the decoys instead of the real list.
#include <cstddef>
#include <set>

#include "core/private_methods.h"
#include "core/release.h"
#include "cues/clear.h"
#include "cues/preload.h"
#include "soundfile/file_table.h"
#include "tests/cues/cue_test.h"

namespace cuetest {
namespace {

struct list_object {
    host_object header;
    host_symbol *decoy_name;
    cue_record *decoy_cues;
    file_entry *decoy_files;
    file_entry *decoy_current;
    int32_t decoy_flags;
    int32_t decoy_arg;
    int32_t decoy_size;

    cue_record *head;
    file_entry *current;
    int32_t buffer_size;
    int32_t calls_getcues, calls_setcues, calls_getbufsize, calls_getcurrentfile, calls_sfilenew,
        calls_unrefer;
    // A file table run by the plug-in's own routines; only its `files`,
    // `cues` and `current` are used, the last two copied in before each use.
    cuedex table;
};
static_assert(offsetof(list_object, decoy_cues) == offsetof(cuedex, cues));
static_assert(offsetof(list_object, decoy_files) == offsetof(cuedex, files));
static_assert(offsetof(list_object, decoy_current) == offsetof(cuedex, current));
static_assert(offsetof(list_object, decoy_size) == offsetof(cuedex, buffer_size));

cue_record decoy_cue;
file_entry decoy_entry;

// The records as described, written out here field by field on their own,
// so the test does not take the sizes from the code it checks.
struct described_cue {
    void *next;
    int32_t number;
    void *file;
    int32_t start_offset, end_position;
    char *buffer;
    int32_t count, buffer_size;
    float start_ms, end_ms;
    int32_t ready, loading, back_flag;
    char *back_buffer;
    int32_t back_count, back_size;
    double factor;
};
struct described_entry {
    void *next;
    void *name;
    int32_t channels, data_offset, data_size, frames, sample_size, busy, reserved;
    double sample_rate;
    uint32_t format;
    int32_t extra_info;
    int16_t refnum, is_open;
    void *async_file;
};
static_assert(sizeof(described_cue) == sizeof(cue_record));
static_assert(offsetof(described_cue, factor) == offsetof(cue_record, factor));
static_assert(offsetof(described_cue, file) == offsetof(cue_record, file));
static_assert(sizeof(described_entry) == sizeof(file_entry));
static_assert(offsetof(described_entry, async_file) == offsetof(file_entry, async_file));

// When set, the list classes hand out entries and cues of their own making.
bool exact_entries = false;
std::set<file_entry *> owned_entries;  // main thread only

struct list_report {
    void *x;
    int32_t flag;
    cue_record *cue;
};
std::vector<list_report> list_reports;  // main thread only

host_class *list_class = nullptr;   // "cuelist~", with "cuereport"
host_class *quiet_class = nullptr;  // "quietlist~", without

list_object *me(void *x) { return static_cast<list_object *>(x); }

template <host_class **cls>
void *list_new() {
    auto *x = static_cast<list_object *>(newobject(*cls));
    x->decoy_name = gensym("decoy");
    x->decoy_cues = &decoy_cue;
    x->decoy_current = &decoy_entry;
    x->decoy_size = 7;
    x->buffer_size = 20160;
    return x;
}

void list_free(void *x) {
    me(x)->table.cues = me(x)->head;
    free_all_cues(&me(x)->table);
    me(x)->head = nullptr;
    close_all_files(&me(x)->table, true);
}

cue_record *list_getcues(void *x) {
    ++me(x)->calls_getcues;
    return me(x)->head;
}
void list_setcues(void *x, cue_record *c) {
    ++me(x)->calls_setcues;
    me(x)->head = c;
}
int32_t list_getbufsize(void *x) {
    ++me(x)->calls_getbufsize;
    return me(x)->buffer_size;
}
file_entry *list_getcurrentfile(void *x) {
    ++me(x)->calls_getcurrentfile;
    return me(x)->current;
}
file_entry *list_sfilenew(void *x, host_symbol *name, int32_t path, int32_t count, const uint32_t *types) {
    ++me(x)->calls_sfilenew;
    if (std::string(name->s_name) == "zero") {
        // An entry without whole frames, which no reader would make.
        auto *e = reinterpret_cast<file_entry *>(getbytes(sizeof(file_entry)));
        std::memset(e, 0, sizeof *e);
        e->name = name;
        e->is_open = 1;
        e->sample_rate = 1000;
        e->frames = 10;
        e->next = me(x)->table.files;
        me(x)->table.files = e;
        return e;
    }
    file_entry *e = sfilenew(&me(x)->table, name, path, count, types);
    if (e == nullptr || !exact_entries) return e;
    // The class hands out entries of its own, made at exactly the described
    // size: the open handles move into a block of that size, which takes the
    // place of the table's own entry.
    for (file_entry *f = me(x)->table.files; f != nullptr; f = f->next)
        if (f == e && owned_entries.count(e) != 0) return e;
    auto *mine = reinterpret_cast<file_entry *>(getbytes(sizeof(described_entry)));
    if (mine == nullptr) return nullptr;
    std::memcpy(mine, e, sizeof(described_entry));
    file_entry **link = &me(x)->table.files;
    while (*link != e) link = &(*link)->next;
    *link = mine;
    freebytes(e, sizeof(described_entry));
    owned_entries.insert(mine);
    return mine;
}
// The ready flag of each cue "unrefer" was given, when it was called.
std::vector<int32_t> ready_at_unrefer;  // main thread only

void list_unrefer(void *x, cue_record *cue, file_entry *file) {
    ++me(x)->calls_unrefer;
    ready_at_unrefer.push_back(cue != nullptr ? cue_ready(cue) : -1);
    me(x)->table.cues = me(x)->head;
    me(x)->table.current = me(x)->current;
    unrefer(&me(x)->table, cue, file);
}
void list_cuereport(void *x, int32_t flag, cue_record *cue, int32_t) {
    list_reports.push_back({x, flag, cue});
}

template <typename Fn>
method as_method(Fn *fn) {
    return reinterpret_cast<method>(fn);
}

void register_list_class(host_class **slot, bool with_report) {
    setup(slot, slot == &list_class ? as_method(list_new<&list_class>) : as_method(list_new<&quiet_class>),
          as_method(list_free), static_cast<int32_t>(sizeof(list_object)), nullptr, ARG_END);
    addmess(as_method(list_getcues), "getcues", ARG_PRIVATE, ARG_END);
    addmess(as_method(list_setcues), "setcues", ARG_PRIVATE, ARG_END);
    addmess(as_method(list_getbufsize), "getbufsize", ARG_PRIVATE, ARG_END);
    addmess(as_method(list_getcurrentfile), "getcurrentfile", ARG_PRIVATE, ARG_END);
    addmess(as_method(list_sfilenew), "sfilenew", ARG_PRIVATE, ARG_END);
    addmess(as_method(list_unrefer), "unrefer", ARG_PRIVATE, ARG_END);
    if (with_report) addmess(as_method(list_cuereport), "cuereport", ARG_PRIVATE, ARG_END);
}

// A class that offers only the list's head: every other method the cue code
// asks for is missing, and what it is handed instead must be callable as the
// method's own type (UBSan's function check watches the calls).
host_class *half_class = nullptr;
void *half_new() {
    auto *x = static_cast<list_object *>(newobject(half_class));
    x->buffer_size = 20160;
    return x;
}
void register_half_class() {
    setup(&half_class, as_method(half_new), as_method(list_free), static_cast<int32_t>(sizeof(list_object)),
          nullptr, ARG_END);
    addmess(as_method(list_getcues), "getcues", ARG_PRIVATE, ARG_END);
    addmess(as_method(list_setcues), "setcues", ARG_PRIVATE, ARG_END);
}

class ForeignOwner : public CueTest {
protected:
    void SetUp() override {
        CueTest::SetUp();
        static bool registered = [] {
            rt::register_class("cuelist~", [] { register_list_class(&list_class, true); });
            rt::register_class("quietlist~", [] { register_list_class(&quiet_class, false); });
            rt::register_class("halflist~", [] { register_half_class(); });
            return true;
        }();
        (void)registered;
        list_reports.clear();
        ready_at_unrefer.clear();
        exact_entries = false;
        owned_entries.clear();
        std::memset(&decoy_cue, 0, sizeof decoy_cue);
        decoy_cue.number = 2;
        std::memset(&decoy_entry, 0, sizeof decoy_entry);
        decoy_entry.name = gensym("decoy.aiff");
        write_f();
    }

    void TearDown() override {
        // The decoys were never touched.
        EXPECT_EQ(decoy_cue.file, nullptr);
        EXPECT_EQ(decoy_cue.next, nullptr);
        EXPECT_EQ(book_pending(&decoy_cue), 0);
        EXPECT_EQ(cue_ready(&decoy_cue), 0);
        EXPECT_EQ(book_pending(&decoy_entry), 0);
        CueTest::TearDown();
    }

    list_object *make_list(host_class *c) {
        auto *x = static_cast<list_object *>(rt::make_object(c, 0, nullptr));
        EXPECT_NE(x, nullptr);
        return x;
    }

    void preload(void *x, std::vector<host_atom> atoms) {
        preload_body(x, gensym("preload"), static_cast<int16_t>(atoms.size()), atoms.data());
    }
};

TEST_F(ForeignOwner, PreloadAndInstallFillItsListAndRemoveCueEmptiesIt) {
    list_object *x = make_list(list_class);
    preload(x, {L(2), S("f.aiff"), F(100), F(300), L(1)});
    preload(x, {L(3), S("f.aiff"), F(20)});
    ASSERT_TRUE(sync());
    ASSERT_NE(x->head, nullptr);
    EXPECT_EQ(x->head->number, 3);
    ASSERT_NE(x->head->next, nullptr);
    cue_record *two = x->head->next;
    EXPECT_EQ(two->number, 2);
    EXPECT_EQ(two->buffer_size, 20160);
    expect_cue_bytes(two, bytes_of("f.aiff"));
    expect_cue_bytes(x->head, bytes_of("f.aiff"));
    ASSERT_EQ(list_reports.size(), 2u);
    for (const list_report &r : list_reports) {
        EXPECT_EQ(r.x, x);
        EXPECT_EQ(r.flag, 0);
    }
    EXPECT_EQ(x->calls_sfilenew, 2);
    EXPECT_GE(x->calls_getbufsize, 2);
    EXPECT_EQ(x->calls_setcues, 2);

    // A reload from the file the cue uses does not ask the table.
    preload(x, {L(2), S("f.aiff"), F(200)});
    ASSERT_TRUE(sync());
    EXPECT_EQ(x->calls_sfilenew, 2);
    EXPECT_EQ(two->start_offset, 400);
    expect_cue_bytes(two, bytes_of("f.aiff"));

    remove_cue(x, two);
    EXPECT_EQ(x->head->next, nullptr);
    EXPECT_NE(x->table.files, nullptr);  // cue 3 still uses it
    remove_cue(x, x->head);
    EXPECT_EQ(x->head, nullptr);
    EXPECT_EQ(x->table.files, nullptr);
    EXPECT_EQ(rt::open_file_count(), 0);
    EXPECT_EQ(x->calls_unrefer, 2);
    expect_memory_as_before();
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(reports().empty());  // nothing out of any outlet
}

// A reload from another file lets the old file go while the cue still
// names it; a player must not take the cue for ready while its file may be
// closing under it.
TEST_F(ForeignOwner, TheOldFileIsLetGoOnlyOnceTheCueIsNotReady) {
    write("g.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 1000, 100);
    list_object *x = make_list(list_class);
    preload(x, {L(2), S("f.aiff")});
    ASSERT_TRUE(sync());
    ASSERT_NE(x->head, nullptr);
    file_entry *f = x->head->file;
    preload(x, {L(2), S("g.aiff")});
    ASSERT_TRUE(sync());
    EXPECT_NE(x->head->file, f);
    EXPECT_EQ(cue_ready(x->head), 1);
    EXPECT_EQ(ready_at_unrefer, std::vector<int32_t>{0});
    EXPECT_EQ(rt::open_file_count(), 1);
}

TEST_F(ForeignOwner, ItsCurrentFileAndClassNameAreItsOwn) {
    list_object *x = make_list(list_class);
    preload(x, {L(2), F(100)});
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuelist~: preload: no current file"});
    EXPECT_EQ(x->head, nullptr);
    EXPECT_EQ(x->calls_getcurrentfile, 1);

    preload(x, {L(2), S("f.aiff")});
    ASSERT_TRUE(sync());
    x->current = x->head->file;
    preload(x, {L(3), F(100)});
    ASSERT_TRUE(sync());
    EXPECT_EQ(x->head->number, 3);
    EXPECT_EQ(x->head->file, x->current);

    clear_lines();
    rt::fault_read(1);
    preload(x, {L(5), S("f.aiff")});
    ASSERT_TRUE(sync());
    preload(x, {L(4), S("f.aiff"), F(900)});
    preload(x, {L(6), S("zero")});
    ASSERT_TRUE(sync());
    EXPECT_EQ(lines(), (std::vector<std::string>{"error: cuelist~: disk error -36 on cue preload",
                                                 "error: cuelist~: f.aiff: cue past end of file",
                                                 "error: cuelist~: zero: bad frame size 0"}));
    ASSERT_EQ(list_reports.size(), 4u);
    EXPECT_EQ(list_reports[2].flag, -1);
    EXPECT_EQ(list_reports[2].cue->number, 5);
    EXPECT_EQ(list_reports[3].flag, 0);
    EXPECT_EQ(list_reports[3].cue->number, 4);
    // The cue of the refused file went again.
    for (cue_record *c = x->head; c; c = c->next) EXPECT_NE(c->number, 6);
}

// Cues and entries that the other class made itself, each a block of
// exactly the described size: the cue code writes nothing past them (ASan
// watches the blocks) and gives the cues back with that size (the host
// reports a wrong one), and the reports are those of its own records.
TEST_F(ForeignOwner, RecordsMadeByTheOtherClassAtTheirDescribedSizes) {
    write("g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 3000);
    exact_entries = true;
    list_object *x = make_list(list_class);
    for (const int32_t number : {2, 3, 4}) {
        auto *c = reinterpret_cast<cue_record *>(t_getbytes(sizeof(described_cue)));
        ASSERT_NE(c, nullptr);
        std::memset(c, 0xA5, sizeof(described_cue));  // padding and all: anything
        c->next = x->head;
        c->number = number;
        c->file = nullptr;
        c->buffer = c->back_buffer = nullptr;
        c->count = c->buffer_size = c->back_count = c->back_size = 0;
        c->ready = c->loading = 0;
        c->back_flag = 0;
        c->factor = 1.0;
        x->head = c;
    }
    preload(x, {L(2), S("f.aiff"), F(100), F(300), L(1)});
    ASSERT_TRUE(sync());
    preload(x, {L(3), S("g.wav"), F(20), F(0), L(1), F(2)});
    ASSERT_TRUE(sync());
    // Two preloads of one cue before its read starts: the newer wins, and
    // the older is reported as not taken.
    rt::hold_reads(true);
    preload(x, {L(4), S("f.aiff"), F(10), F(300), L(1)});
    preload(x, {L(4), S("g.wav"), F(30)});
    rt::hold_reads(false);
    ASSERT_TRUE(sync());
    EXPECT_TRUE(lines().empty());
    ASSERT_EQ(list_reports.size(), 4u);
    const int32_t numbers[] = {2, 3, 4, 4};
    const int32_t flags[] = {0, 0, 1, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list_reports[i].x, x);
        EXPECT_EQ(list_reports[i].cue->number, numbers[i]);
        EXPECT_EQ(list_reports[i].flag, flags[i]);
    }
    EXPECT_EQ(owned_entries.size(), 2u);
    for (cue_record *c = x->head; c != nullptr; c = c->next) {
        EXPECT_EQ(cue_ready(c), 1);
        ASSERT_NE(c->file, nullptr);
        EXPECT_EQ(owned_entries.count(c->file), 1u);
        expect_cue_bytes(c, bytes_of(c->file->name->s_name));
    }
    cue_record *four = x->head;
    EXPECT_EQ(four->start_ms, 30.0f);
    EXPECT_EQ(four->back_flag, 0);
    EXPECT_EQ(std::string(four->file->name->s_name), "g.wav");
    EXPECT_EQ(book_size(), 0u);
    while (x->head != nullptr) remove_cue(x, x->head);
    EXPECT_EQ(rt::open_file_count(), 0);
    expect_memory_as_before();
}

TEST_F(ForeignOwner, MissingMethodsAreNamedAndStandInsOfTheirOwnTypeAreCalled) {
    list_object *x = make_list(half_class);
    preload(x, {L(2), S("f.aiff"), F(10)});
    // No file table: the new cue goes again, through a missing "unrefer".
    EXPECT_EQ(x->head, nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{"error: halflist~: getfn: no method for sfilenew",
                                                 "error: halflist~: getfn: no method for unrefer"}));
    clear_lines();
    preload(x, {L(2), F(10)});
    EXPECT_EQ(lines(), (std::vector<std::string>{"error: halflist~: getfn: no method for getcurrentfile",
                                                 "error: halflist~: preload: no current file"}));
    EXPECT_EQ(x->head, nullptr);
    ASSERT_TRUE(sync());
    expect_memory_as_before();
}

TEST_F(ForeignOwner, WithoutCuereportTheLoadIsInstalledUnreported) {
    list_object *x = make_list(quiet_class);
    preload(x, {L(2), S("f.aiff"), F(100), F(0), L(1)});
    ASSERT_TRUE(sync());
    ASSERT_NE(x->head, nullptr);
    EXPECT_EQ(cue_ready(x->head), 1);
    expect_cue_bytes(x->head, bytes_of("f.aiff"));
    EXPECT_TRUE(list_reports.empty());
    EXPECT_TRUE(lines().empty());
}

TEST_F(ForeignOwner, ItsDestructionWithLoadsInFlightLeavesNothingBehind) {
    list_object *x = make_list(list_class);
    preload(x, {L(2), S("f.aiff")});
    ASSERT_TRUE(sync());
    list_reports.clear();
    rt::hold_reads(true);
    preload(x, {L(2), S("f.aiff"), F(100)});
    preload(x, {L(3), S("f.aiff"), F(100), F(200), L(1)});
    rt::free_object(x);
    rt::hold_reads(false);
    ASSERT_TRUE(sync());
    EXPECT_TRUE(list_reports.empty());
    expect_memory_as_before();
    EXPECT_EQ(rt::open_file_count(), 0);
}

}  // namespace
}  // namespace cuetest
