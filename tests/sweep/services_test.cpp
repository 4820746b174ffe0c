// Each host service run once with each of its allocations failing in turn
// (the sweep's hook, linked into this program): every run gives the
// service's own failure (the empty symbol, a -108, a refused object, an
// incomplete document, a message not delivered), never an exception, and
// leaves nothing half made.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/fourcc.h"
#include "host/host.h"
#include "runtime/memory_failures.h"
#include "runtime/runtime.h"
#include "tests/support/fixtures.h"

extern "C" void alloc_fault_after(long k);
extern "C" void alloc_fault_clear();
extern "C" bool alloc_fault_reached();

namespace {

// Runs attempt(k) with the kth allocation from its start failing, for k = 1,
// 2, ... until a run ends before its fault; check(k, failed) then looks at
// the outcome. Gives the number of allocations the service made.
template <typename Attempt, typename Check>
int each_allocation_failing(Attempt attempt, Check check) {
    for (int k = 1; k < 100000; ++k) {
        alloc_fault_after(k);
        attempt(k);
        const bool failed = alloc_fault_reached();
        alloc_fault_clear();
        check(k, failed);
        if (!failed) return k - 1;
    }
    ADD_FAILURE() << "the service never ran without meeting its fault";
    return 0;
}

class ServicesWithoutMemory : public testing::Test {
protected:
    void SetUp() override {
        lines.reserve(1024);
        rt::set_console([this](const std::string &line) {
            if (lines.size() < lines.capacity()) lines.push_back(line);
        });
    }
    void TearDown() override {
        alloc_fault_clear();
        rt::set_console(nullptr);
    }
    std::vector<std::string> lines;
};

TEST_F(ServicesWithoutMemory, AnewSymbolIsTheEmptyOneAndAKnownOneNeedsNoMemory) {
    host_symbol *empty = gensym("");
    host_symbol *known = gensym("known");
    std::vector<std::string> texts(64);
    for (size_t i = 0; i < texts.size(); ++i) texts[i] = "fresh symbol " + std::to_string(i);
    host_symbol *got = nullptr;
    int64_t before = 0;
    const int made = each_allocation_failing(
        [&](int k) {
            before = rt::detail::memory_failure_count();
            got = gensym(texts[size_t(k)].c_str());
        },
        [&](int k, bool failed) {
            if (failed) {
                EXPECT_EQ(got, empty) << k;
                EXPECT_EQ(rt::detail::memory_failure_count(), before + 1) << k;
                // Asked again with memory, the text gets its own symbol.
                EXPECT_STREQ(gensym(texts[size_t(k)].c_str())->s_name, texts[size_t(k)].c_str());
            } else {
                EXPECT_STREQ(got->s_name, texts[size_t(k)].c_str());
            }
        });
    EXPECT_GE(made, 1);
    alloc_fault_after(1);
    EXPECT_EQ(gensym("known"), known);
    EXPECT_EQ(gensym(""), empty);
    EXPECT_FALSE(alloc_fault_reached());
}

TEST_F(ServicesWithoutMemory, TheFileServicesGiveOutOfMemoryAndSetNothing) {
    fixtures::temp_folder folder{"cuedex-sweep-files"};
    ASSERT_TRUE(fixtures::write_sound(folder / "s.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, 4).ok);
    rt::clear_search_path();
    rt::add_search_folder(folder.str());
    const uint32_t types[] = {fourcc("AIFF"), fourcc("WAVE")};
    char name[HOST_NAME_BUFFER];
    int32_t path = -1;
    uint32_t type = 0;
    int16_t err = 0;
    const int searched = each_allocation_failing(
        [&](int) {
            std::strcpy(name, "s.aiff");
            path = -1;
            type = 0;
            err = locatefile_extended(name, &path, &type, types, 2);
        },
        [&](int k, bool failed) {
            // An allocation the search can do without (keeping a
            // descriptor for the next open) may fail with the file found.
            if (failed && err != HOST_NO_ERR) {
                EXPECT_EQ(err, HOST_MEM_ERR) << k;
                EXPECT_EQ(path, -1) << k;
                EXPECT_EQ(type, 0u) << k;
            } else {
                EXPECT_EQ(err, HOST_NO_ERR) << k;
                EXPECT_EQ(type, fourcc("AIFF")) << k;
            }
        });
    EXPECT_GE(searched, 1);

    sound_info info{};
    const int read = each_allocation_failing(
        [&](int) { err = sndfile_info("s.aiff", path, fourcc("AIFF"), &info); },
        [&](int k, bool failed) {
            if (failed && err != HOST_NO_ERR) {
                EXPECT_EQ(err, HOST_MEM_ERR) << k;
                EXPECT_EQ(info.sample_rate, 0) << k;
            } else {
                EXPECT_EQ(err, HOST_NO_ERR);
                EXPECT_EQ(info.sample_rate, 8000);
            }
        });
    EXPECT_GE(read, 1);
    EXPECT_EQ(rt::open_file_count(), 0);
    rt::clear_search_path();
}

TEST_F(ServicesWithoutMemory, ADocumentThatLostALineSaysSo) {
    host_symbol *a = gensym("a");
    host_binbuf *b = nullptr;
    const int made = each_allocation_failing(
        [&](int) {
            b = rt::binbuf_new();
            if (b != nullptr) {
                binbuf_vinsert(b, "sl", a, 1);
                host_atom atom{};
                atom.a_type = ATOM_LONG;
                binbuf_insert(b, nullptr, 1, &atom);
            }
        },
        [&](int k, bool failed) {
            if (b != nullptr) {
                EXPECT_EQ(rt::binbuf_complete(b), !failed) << k;
                if (!failed) {
                    EXPECT_EQ(rt::binbuf_document(b).lines.size(), 2u);
                }
            }
            rt::binbuf_free(b);
        });
    EXPECT_GE(made, 3);
}

// A creation routine that makes an outlet and a name; with any of the
// host's allocations for it failing, the object is refused whole and its
// destruction routine gives back what the creation took.
host_class *g_maker = nullptr;
int g_made = 0;
int g_list_calls = 0;

TEST_F(ServicesWithoutMemory, AnObjectMadeWithoutMemoryIsRefusedWhole) {
    rt::register_class("maker", [] {
        setup(&g_maker, reinterpret_cast<method>(+[](host_symbol *s) -> void * {
                  auto *x = static_cast<host_object *>(newobject(g_maker));
                  if (x == nullptr) return nullptr;
                  ++g_made;
                  outlet_new(x, nullptr);
                  gensym(s->s_name);
                  return x;
              }),
              reinterpret_cast<method>(+[](void *) { --g_made; }), sizeof(host_object), nullptr, ARG_SYMBOL,
              ARG_END);
        addmess(reinterpret_cast<method>(+[](void *, host_symbol *, int16_t, host_atom *) { ++g_list_calls; }),
                "many", ARG_LIST, ARG_END);
    });
    ASSERT_NE(g_maker, nullptr);
    std::vector<host_symbol *> names(64);
    for (size_t i = 0; i < names.size(); ++i) names[i] = gensym(("maker name " + std::to_string(i)).c_str());
    void *x = nullptr;
    const size_t live = rt::live_objects().size();
    const int made = each_allocation_failing(
        [&](int k) {
            host_atom a{};
            a.a_type = ATOM_SYMBOL;
            a.a_w.w_sym = names[size_t(k)];
            x = rt::make_object(g_maker, 1, &a);
        },
        [&](int k, bool failed) {
            if (failed) {
                EXPECT_EQ(x, nullptr) << k;
                EXPECT_EQ(g_made, 0) << k;
                EXPECT_EQ(rt::live_objects().size(), live) << k;
            } else {
                ASSERT_NE(x, nullptr);
            }
        });
    EXPECT_GE(made, 1);

    // A list of more atoms than fit the host's own room needs a copy.
    std::vector<host_atom> atoms(100);
    for (host_atom &a : atoms) a.a_type = ATOM_LONG;
    bool delivered = false;
    const int sent = each_allocation_failing(
        [&](int) {
            g_list_calls = 0;
            delivered = rt::send_message(x, gensym("many"), int(atoms.size()), atoms.data());
        },
        [&](int k, bool failed) {
            EXPECT_EQ(delivered, g_list_calls == 1) << k;
            if (!failed) {
                EXPECT_TRUE(delivered);
            }
        });
    EXPECT_GE(sent, 1);
    rt::free_object(x);
    EXPECT_EQ(g_made, 0);
}

TEST_F(ServicesWithoutMemory, AConsoleLineThatCannotBeMadeIsToldOf) {
    const std::string long_text(1000, 'x');
    const int made = each_allocation_failing(
        [&](int) {
            lines.clear();
            post("%s", long_text.c_str());
        },
        [&](int k, bool failed) {
            ASSERT_EQ(lines.size(), 1u) << k;
            if (failed) EXPECT_EQ(lines[0], "error: out of memory for a console line") << k;
            else EXPECT_EQ(lines[0], long_text);
        });
    EXPECT_GE(made, 1);
}

}  // namespace
