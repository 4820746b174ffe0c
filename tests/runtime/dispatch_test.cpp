// Plug-in loading, creation and message delivery by argument codes, through
// the "probe" test plug-in, whose routines post what they were called with.
#include <string>
#include <vector>

#include "runtime_fixture.h"

namespace {

// The folder is added by the initialiser of a static local, so it happens once per process however
// many tests call this. The class is then looked up afresh on each call. A failed lookup is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, so callers
// may still get null.
host_class *probe_class() {
    static bool added = [] {
        rt::add_plugin_folder(RUNTIME_TEST_PLUGIN_DIR);
        return true;
    }();
    (void)added;
    std::string err;
    host_class *c = rt::find_class("probe", &err);
    EXPECT_NE(c, nullptr) << err;
    return c;
}

// Keeps only the atom of each word read. Text that cannot be read fails the test but does not stop
// it: the caller goes on with whatever words were read. Empty text gives an empty vector, which is
// how creation without arguments is tested.
std::vector<host_atom> words(const std::string &text) {
    std::vector<rt::word> ws;
    std::string err;
    EXPECT_TRUE(rt::read_words(text, ws, &err)) << err;
    std::vector<host_atom> atoms;
    for (const auto &w : ws) atoms.push_back(w.atom);
    return atoms;
}

class Dispatch : public RuntimeTest {
protected:
    // The base fixture is set up first, as the class lookup and the line capture both rely on the
    // runtime. Draining the lines at the end lets each test start with none pending, whether or
    // not main ran just now.
    void SetUp() override {
        RuntimeTest::SetUp();
        probe_class();  // the first test to load it sees main's line; no other does
        take_lines();
    }

    // Returns null when creation is refused; the reason, if one is shown, is left in the captured
    // lines for the test to take.
    void *make(const std::string &args) {
        std::vector<host_atom> a = words(args);
        return rt::make_object(probe_class(), static_cast<int>(a.size()), a.data());
    }

    // Sends "SELECTOR ARGS..." and returns what was shown.
    std::vector<std::string> send(void *x, const std::string &message) {
        // The message needs at least one word, and the first must read as a symbol, since it is
        // used as the selector unchecked. "four 1 a" gives three atoms: selector four, then a
        // count of 2 with the arguments starting at the second atom.
        std::vector<host_atom> a = words(message);
        // Drops lines left by earlier steps, so the result holds just what this message caused.
        take_lines();
        rt::send_message(x, a[0].a_w.w_sym, static_cast<int>(a.size()) - 1, a.data() + 1);
        return take_lines();
    }
};

TEST_F(Dispatch, LoadsThePluginOnceAndNamesTheClassAfterTheFile) {
    host_class *c = probe_class();
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(rt::class_name(c)->s_name, "probe");
    // Lines from the lookups above are dropped, so a line found below can come only from the
    // second lookup.
    take_lines();
    std::string err;
    EXPECT_EQ(rt::find_class("probe", &err), c);
    EXPECT_TRUE(take_lines().empty()) << "main ran twice";
}

TEST_F(Dispatch, PluginsThatCannotGiveTheClassSayWhy) {
    probe_class();  // adds the folder
    const std::string dir = RUNTIME_TEST_PLUGIN_DIR;
    std::string err;
    EXPECT_EQ(rt::find_class("missing", &err), nullptr);
    EXPECT_EQ(err, "no plug-in missing.so in the plug-in folders");
    EXPECT_EQ(rt::find_class("nomain", &err), nullptr);
    EXPECT_EQ(err, dir + "/nomain.so has no main");
    EXPECT_EQ(rt::find_class("../probe", &err), nullptr);
    EXPECT_EQ(err, "bad class name ../probe");

    // The failure has to be remembered: the first lookup may run main and show lines, which are
    // drained, while the second must give the same error text with no line shown. Clearing err in
    // between proves that the text is written again.
    EXPECT_EQ(rt::find_class("noclass", &err), nullptr);
    EXPECT_EQ(err, "main of " + dir + "/noclass.so registered no class noclass");
    take_lines();
    err.clear();
    EXPECT_EQ(rt::find_class("noclass", &err), nullptr);
    EXPECT_EQ(err, "main of " + dir + "/noclass.so registered no class noclass");
    EXPECT_TRUE(take_lines().empty()) << "main ran again";
}

struct delivery_case {
    const char *message;
    std::vector<std::string> shown;
};

// One object takes all the messages in turn. A missing long is an error, but a missing symbol
// arrives as the empty one, and optional arguments become 0 or empty: "four 1" is delivered as 1
// [] 0 []. No conversion is made between kinds, so 1.5 is no long and 3 is no symbol, though a
// quoted "3" is one.
TEST_F(Dispatch, DeliversByEveryArgumentCode) {
    const delivery_case cases[] = {
        {"long 5", {"long 5"}},
        {"long -2147483648", {"long -2147483648"}},
        {"long", {"error: probe: long: bad arguments (expected a long)"}},
        {"long 1.5", {"error: probe: long: bad arguments (expected a long)"}},
        {"long x", {"error: probe: long: bad arguments (expected a long)"}},
        {"long 1 2", {"error: probe: long: bad arguments (expected at most 1)"}},
        {"sym foo", {"sym [foo]"}},
        {"sym", {"sym []"}},
        {"sym \"3\"", {"sym [3]"}},
        {"sym 3", {"error: probe: sym: bad arguments (expected a symbol)"}},
        {"optlong", {"optlong 0"}},
        {"optlong -7", {"optlong -7"}},
        {"optlong x", {"error: probe: optlong: bad arguments (expected a long)"}},
        {"optsym", {"optsym []"}},
        {"optsym a", {"optsym [a]"}},
        {"optsym 2.5", {"error: probe: optsym: bad arguments (expected a symbol)"}},
        {"list", {"list list 0"}},
        {"list 1 2.5 x", {"list list 3 l1 f2.5 sx"}},
        {"none", {"none"}},
        {"none 1", {"error: probe: none: bad arguments (expected no arguments)"}},
        {"four 1 a 2 b", {"four 1 [a] 2 [b]"}},
        {"four 1", {"four 1 [] 0 []"}},
        {"four 1 a", {"four 1 [a] 0 []"}},
        {"four a", {"error: probe: four: bad arguments (expected a long)"}},
        {"four 1 a 2 b 3", {"error: probe: four: bad arguments (expected at most 4)"}},
        {"secret 1", {"error: probe: no method for secret"}},
        {"nosuch", {"error: probe: no method for nosuch"}},
    };
    void *x = make("p 1");
    ASSERT_NE(x, nullptr);
    for (const auto &c : cases) EXPECT_EQ(send(x, c.message), c.shown) << c.message;
}

TEST_F(Dispatch, RefusedMessagesReturnFalse) {
    void *x = make("p 1");
    // A float is refused for a long even when its value is whole.
    host_atom f = float_atom(1.0f);
    EXPECT_FALSE(rt::send_message(x, gensym("long"), 1, &f));
    EXPECT_FALSE(rt::send_message(x, gensym("secret"), 0, nullptr));
    host_atom l = long_atom(1);
    EXPECT_TRUE(rt::send_message(x, gensym("long"), 1, &l));
    // The address of a plain local stands for a pointer that was never made an object; it must be
    // turned down by lookup.
    int dead = 0;
    EXPECT_FALSE(rt::send_message(&dead, gensym("long"), 1, &l));
}

TEST_F(Dispatch, CreationMatchesTheCreationCodesAndCountsOnlyObjectsMade) {
    take_lines();
    void *a = make("first 3");
    EXPECT_EQ(take_lines(), std::vector<std::string>{"new [first] 3"});
    EXPECT_EQ(make("7"), nullptr);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"error: probe: bad creation arguments (expected a symbol)"});
    EXPECT_EQ(make("x 1 2"), nullptr);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"error: probe: bad creation arguments (expected at most 2)"});
    // Neither refusal shows a line, as the check after the next creation finds only "new [] 0".
    EXPECT_EQ(make("refused -1"), nullptr);  // the creation routine gives up
    EXPECT_EQ(make("refused -2"), nullptr);  // ... after making its record (the leak check sees it)
    void *b = make("");
    EXPECT_EQ(take_lines(), std::vector<std::string>{"new [] 0"});

    // Four creations failed between these two, yet the handles are 1 and 2: a refused creation
    // uses up no handle.
    EXPECT_EQ(rt::handle_of(a), 1);
    EXPECT_EQ(rt::handle_of(b), 2);
    EXPECT_EQ(static_cast<host_object *>(b)->o_id, 2);
    EXPECT_EQ(rt::object_by_handle(2), b);
    EXPECT_EQ(rt::live_objects(), (std::vector<void *>{a, b}));

    rt::free_object(a);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"free 3"});
    EXPECT_FALSE(rt::is_live(a));
    EXPECT_EQ(rt::object_by_handle(1), nullptr);
    // A second free of the same pointer must give an error line and not run the free routine
    // again, which would show "free 3" twice.
    rt::free_object(a);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"error: free: no live object"});
    void *c = make("third");
    EXPECT_EQ(rt::handle_of(c), 3) << "a handle was reused";
}

TEST_F(Dispatch, PrivateMethodsAreReachedByCodeOnly) {
    void *x = make("p 40");
    // The pointer is cast to the routine's own signature because a direct call skips the matching
    // of arguments. The object was made with 40 and is passed 2, hence 42.
    auto secret = reinterpret_cast<int32_t (*)(void *, int32_t)>(getfn(x, gensym("secret")));
    EXPECT_EQ(secret(x, 2), 42);
    EXPECT_EQ(zgetfn(x, gensym("secret")), getfn(x, gensym("secret")));
    EXPECT_EQ(zgetfn(x, gensym("nosuch")), nullptr);
    take_lines();
    // For an unknown name getfn reports an error yet returns a function that can be called and
    // gives 0, whereas zgetfn returns null. Callers of zgetfn therefore have to test the result.
    auto missing = reinterpret_cast<int32_t (*)(void *, int32_t)>(getfn(x, gensym("nosuch")));
    EXPECT_EQ(take_lines(), std::vector<std::string>{"error: probe: getfn: no method for nosuch"});
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing(x, 2), 0);
    EXPECT_STREQ(object_class_name(x)->s_name, "probe");
}

TEST_F(Dispatch, OutletMessagesAreShownWithTheHandleOrGivenToTheListener) {
    void *x = make("p 1");
    EXPECT_EQ(send(x, "emit 4"), std::vector<std::string>{"@1: emitted 4 \"a b\""});

    std::vector<std::string> heard;
    // The listener gets the sending object, the selector and the atoms separately, so the handle
    // and the quoting of "a b" are put back here by hand.
    rt::set_outlet_listener([&](void *from, host_symbol *s, const std::vector<host_atom> &atoms) {
        heard.push_back(std::to_string(rt::handle_of(from)) + " " + s->s_name + " " +
                        rt::atoms_text(atoms.data(), static_cast<int>(atoms.size())));
    });
    // With a listener set, the message goes to it in place of the shown lines, not in addition to
    // them.
    EXPECT_TRUE(send(x, "emit 5").empty());
    EXPECT_EQ(heard, std::vector<std::string>{"1 emitted 5 \"a b\""});
}

}  // namespace
