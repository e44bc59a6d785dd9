// Process values as scripts reach them, with real children: /bin/sh, env,
// and the helper program (echo, tree, flood, signals). Every child a test
// starts is waited for or killed before the test ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "lang/chunk.h"
#include "value_test_support.h"
#include "vm/vm.h"
#include "vm/web_response.h"

namespace qv {
namespace {

using test_values::A;
using test_values::I;
using test_values::S;

// This comes from a macro set at build time and has to be a full path: the PATH lookup check takes
// everything before the last '/' as the helper's folder.
const std::string kHelper = QV_TEST_PROCESS_HELPER;

// An environment variable set for one test and restored after it.
class ScopedEnv {
public:
    // The third setenv argument is 1, so a value that is already set is replaced. Nested instances
    // on the same name work because destructors run in reverse order, each putting back what it
    // found.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The text is copied before setenv runs, because the pointer from getenv refers to the
        // environment itself and may not survive the change.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        // An empty optional means the variable was not set, which differs from being set to an
        // empty string. The first case has to unset the name, or children would inherit an empty
        // variable that was not there before.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // The pointer is kept, not the characters, so the name must outlive this object. String
    // literals meet that.
    const char* name_;
    std::optional<std::string> old_;
};

// One Vm and one chunk with shorthands for calling into them as a script would. The shorthands
// that expect success record a failure and carry on with null, so a test may report follow-up
// failures after the first real one.
class Script {
public:
    Value process(std::string_view program) {
        return ok(vm.call_builtin(*chunk_, "process", {S(program)}, 0), "process");
    }
    Value call(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
        return ok(vm.call_method(*chunk_, receiver, method, false, std::move(args), 0), method);
    }
    std::string shown(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
        return value_to_string(call(receiver, method, std::move(args)));
    }
    // The reverse of call: the method has to fail, and its message is returned. An unexpected
    // success is recorded together with the value it gave, and the empty string returned then also
    // fails the caller's comparison with a message.
    std::string error(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
        auto result = vm.call_method(*chunk_, receiver, method, false, std::move(args), 0);
        EXPECT_FALSE(result.ok()) << method << " gave " << (result.ok() ? value_to_string(*result) : "");
        return result.ok() ? std::string() : result.error().message;
    }
    // A shell running `command`.
    Value sh(std::string_view command) { return call(process("/bin/sh"), "args", {A({S("-c"), S(command)})}); }
    // The list is appended to a fresh process value that has no arguments yet, so the first
    // element is the helper's mode and the others are that mode's parameters.
    Value helper(std::vector<Value> args) { return call(process(kHelper), "args", {A(std::move(args))}); }

    Vm vm;

private:
    // Unwraps a result or records its error under the name `what`. It uses EXPECT because gtest's
    // ASSERT macros return without a value and so cannot stand in a function that returns one.
    Value ok(CallResult result, std::string_view what) {
        EXPECT_TRUE(result.ok()) << what << ": " << (result.ok() ? "" : result.error().message);
        return result.ok() ? *result : Value::null();
    }
    Ref<Chunk> chunk_ = chunk_new();
};

// Gives null when the key is missing. `object` itself must hold an object, since as_object() is
// called before anything is checked.
Value field(const Value& object, std::string_view key) {
    auto at = object.as_object().map.index_of(key);
    return at ? object.as_object().map.value_at(*at) : Value::null();
}

// The state letter of /proc/<pid>/stat; '-' when the process is gone.
char process_state(std::int64_t pid) {
    // Read without streams: the file vanishes with the process.
    std::string text(1024, '\0');
    FILE* in = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!in) return '-';
    // Cut to the bytes really read, so the search below does not see the padding. A failed read
    // leaves an empty string, which counts as a process that is gone.
    text.resize(std::fread(text.data(), 1, text.size(), in));
    std::fclose(in);
    // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the one that ends it. In "12 (a) b) S 1" it is at index 8, and index 8 + 2 = 10 is the state
    // letter S.
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '-' : text[paren + 2];
}

// Waits (boundedly) until the process reaches a state in `states`.
bool reaches_state(std::int64_t pid, std::string_view states) {
    // 500 rounds of 10 ms give about five seconds. A caller that also accepts a vanished process
    // puts '-' in `states`, as in "Z-" for a zombie or nothing at all.
    for (int i = 0; i < 500; ++i) {
        if (states.find(process_state(pid)) != std::string_view::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits (boundedly) until the child's standard output has ended, so that
// everything it wrote is in the buffer; the stream's state then.
Value stdout_when_closed(Script& script, const Value& child) {
    // After the last round the state is returned even if the stream is still open, so a caller
    // that depends on the end must check `closed` itself. The child's output must be captured: for
    // an inherited stream there is no state object to look into.
    Value state;
    for (int i = 0; i < 500; ++i) {
        state = script.call(child, "stdout");
        if (field(state, "closed").as_bool()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state;
}

// "child <pid>" and "grandchild <pid>" from a started helper tree.
std::pair<std::int64_t, std::int64_t> tree_pids(Script& script, const Value& child) {
    std::string text;
    // One read may bring half a line or both lines, so the pieces are joined until two newlines
    // have arrived. The loop has no delay of its own and gives up after 50 reads; its callers
    // raise the pipe timeout beforehand.
    for (int i = 0; i < 50 && std::count(text.begin(), text.end(), '\n') < 2; ++i) {
        Value chunk = script.call(child, "stdout_read");
        if (chunk.is_string()) text += chunk.text();
    }
    // The words are skipped and the numbers kept: "child 12\ngrandchild 34\n" gives {12, 34}. A
    // number that did not arrive stays 0, which is why callers check that the grandchild's pid is
    // greater than 0.
    std::istringstream in(text);
    std::string word;
    std::int64_t pid = 0, grandchild = 0;
    in >> word >> pid >> word >> grandchild;
    return {pid, grandchild};
}

TEST(ProcessBuilder, MethodsGiveChangedCopiesSharingOneChild) {
    Script script;
    const Value p = script.process("sh");
    EXPECT_EQ(value_type_name(p), "Process");
    EXPECT_EQ(value_to_string(p), "process");
    const Value q = script.call(p, "arg", {S("-c")});
    EXPECT_EQ(script.shown(p, "get_args"), "[]");
    EXPECT_EQ(script.shown(q, "get_args"), "[\"-c\"]");
    EXPECT_EQ(script.shown(q, "get_program"), "sh");
    EXPECT_TRUE(script.call(q, "get_current_dir").is_empty());

    // A child started on the copy is the original's child too.
    const Value started = script.call(script.call(q, "args", {A({S("exit 4")})}), "child");
    // This does not depend on how fast the shell exits: child_running stays true for a child that
    // has ended and been waited for, as the test that kills a tree shows.
    EXPECT_TRUE(script.call(p, "child_running").as_bool());
    EXPECT_EQ(script.shown(p, "pid"), script.shown(started, "pid"));
    EXPECT_EQ(script.shown(p, "wait"), "4");
    // The exit code is kept after wait has returned it, so asking again through another copy gives
    // the same 4.
    EXPECT_EQ(script.shown(q, "try_wait"), "4");
}

TEST(ProcessBuilder, ArgumentsThatChangeNothing) {
    Script script;
    const Value p = script.call(script.process("sh"), "arg", {I(1)});
    // Each call lacks something it could use: no argument at all, a string where args wants an
    // array, an array where envs wants an object, or a name that was not set. They give back an
    // equal value and no error.
    const Value same[] = {script.call(p, "arg"), script.call(p, "args", {S("[2]")}), script.call(p, "args"),
                          script.call(p, "envs", {A({S("A")})}), script.call(p, "env_remove", {S("NONE")})};
    for (const Value& v : same) {
        EXPECT_EQ(script.shown(v, "get_args"), "[\"1\"]");
        EXPECT_EQ(script.shown(v, "get_envs"), "{}");
    }
    // args appends to what is there, and values that are not strings are turned into text: 2
    // becomes "2" and true becomes "true".
    EXPECT_EQ(script.shown(script.call(p, "args", {A({I(2), Value::boolean(true)})}), "get_args"),
              "[\"1\",\"2\",\"true\"]");
}

TEST(ProcessBuilder, EnvironmentChangesKeepTheirOrder) {
    Script script;
    Value p = script.process("sh");
    p = script.call(p, "env", {S("A"), I(1)});
    p = script.call(p, "env", {S("B"), I(2)});
    // Setting A again replaces its value in place. A stays ahead of B, although this call came
    // last.
    p = script.call(p, "env", {S("A"), I(3)});
    EXPECT_EQ(script.shown(p, "get_envs"), "{\"A\":\"3\",\"B\":\"2\"}");
    EXPECT_EQ(script.shown(script.call(p, "env_remove", {S("A")}), "get_envs"), "{\"B\":\"2\"}");
    // A name without a value sets the empty string. A is back here because the removal above
    // changed a copy, not p.
    EXPECT_EQ(script.shown(script.call(p, "env", {S("C")}), "get_envs"), "{\"A\":\"3\",\"B\":\"2\",\"C\":\"\"}");
    ObjectMap more;
    // D goes in before A, yet the result lists A first: a known name keeps its old position and
    // only the new one is added at the end.
    more.set("D", I(4));
    more.set("A", S("x"));
    EXPECT_EQ(script.shown(script.call(p, "envs", {value_object_from_map(std::move(more))}), "get_envs"),
              "{\"A\":\"x\",\"B\":\"2\",\"D\":\"4\"}");
    EXPECT_EQ(script.error(p, "env"), "process.env() is missing the variable name");
}

TEST(ProcessBuilder, EnvironmentNamesTheChildCannotHoldAreRefused) {
    Script script;
    const Value p = script.call(script.process("env"), "env_clear");
    // The length 3 is needed for the last name. Built from the literal alone, the string would
    // stop at the NUL and become the valid name "A".
    for (const std::string& name : {std::string(), std::string("A=B"), std::string("A\0B", 3)}) {
        EXPECT_EQ(script.error(p, "env", {S(name), S("v")}),
                  "process.env() variable names cannot be empty or contain `=` or NUL");
        ObjectMap vars;
        // A valid entry comes first, so this also checks that one bad name fails the whole envs
        // call.
        vars.set("OK", I(1));
        vars.set(name, S("v"));
        EXPECT_EQ(script.error(p, "envs", {value_object_from_map(std::move(vars))}),
                  "process.envs() variable names cannot be empty or contain `=` or NUL");
    }
    // "=" and NUL-free values are fine, "=" in a value included.
    ObjectMap vars;
    vars.set("B", S("="));
    const Value run = script.call(script.call(p, "env", {S("A"), S("x=y")}), "envs", {value_object_from_map(std::move(vars))});
    // With the environment cleared, these two lines are the complete output of env. "B==" is the
    // name B, the separator and then the value "=".
    EXPECT_EQ(field(script.call(run, "output"), "stdout").text(), "A=x=y\nB==\n");
}

TEST(ProcessBuilder, FailuresNameTheirMethod) {
    Script script;
    const Value p = script.process("sh");
    struct Case {
        std::vector<Value> args;
        std::string_view message;
    };
    // Zero has a message of its own, apart from negative or unreadable counts. " 5" shows that
    // leading blanks are not skipped, and 18446744073709551616 is 2^64, one more than an unsigned
    // 64-bit number can hold.
    const Case cases[] = {
        {{}, "process.pipe_limit() is missing the byte count argument"},
        {{I(0)}, "the byte count for process.pipe_limit() must be greater than 0"},
        {{I(-1)}, "the byte count for process.pipe_limit() must be a positive integer"},
        {{S("ten")}, "the byte count for process.pipe_limit() must be a positive integer"},
        {{S(" 5")}, "the byte count for process.pipe_limit() must be a positive integer"},
        {{S("18446744073709551616")}, "the byte count for process.pipe_limit() must be a positive integer"},
    };
    for (const Case& c : cases) EXPECT_EQ(script.error(p, "pipe_limit", c.args), c.message);
    EXPECT_EQ(script.error(p, "spawn"), "process library has no `spawn` method");
    EXPECT_EQ(script.error(p, "current_dir"), "process.current_dir() requires a path argument");
    // The Vm is called directly because Script::process expects success and would record this
    // error as a failure.
    auto none = script.vm.call_builtin(*chunk_new(), "process", {S("")}, 0);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "process() requires a program argument");
}

TEST(ProcessBuilder, PathLikeProgramsAreResolvedAgainstTheScript) {
    Script script;
    // Names starting with "./" or "@/" are joined to this root, while a bare "tool" is left for
    // the PATH search. A working folder is joined to the root even as a bare "work", since no
    // search applies to it.
    script.vm.root_path = "/srv/app";
    EXPECT_EQ(script.shown(script.process("./tool"), "get_program"), "/srv/app/tool");
    EXPECT_EQ(script.shown(script.process("@/bin/tool"), "get_program"), "/srv/app/bin/tool");
    EXPECT_EQ(script.shown(script.process("tool"), "get_program"), "tool");
    EXPECT_EQ(script.shown(script.call(script.process("tool"), "current_dir", {S("work")}), "get_current_dir"),
              "/srv/app/work");
}

// The shell that signals itself with TERM, number 15, reports 128 + 15 = 143. A child ended
// through the kill method reports 1 instead.
TEST(ProcessRuns, ExitCodesOfStatus) {
    Script script;
    EXPECT_EQ(script.shown(script.sh("exit 3"), "status"), "3");
    EXPECT_EQ(script.shown(script.sh("exit 255"), "status"), "255");
    // Ended by a signal of its own: 128 plus the signal number.
    EXPECT_EQ(script.shown(script.sh("kill -TERM $$"), "status"), "143");
    EXPECT_EQ(script.shown(script.call(script.process("true"), "null_stdio"), "status"), "0");
}

TEST(ProcessRuns, MissingProgramsAndFolders) {
    Script script;
    EXPECT_EQ(script.error(script.process("qv-no-such-program"), "status"),
              "failed to execute process `qv-no-such-program`: No such file or directory (os error 2)");
    EXPECT_EQ(script.error(script.process("/nonexistent/tool"), "output"),
              "failed to execute process `/nonexistent/tool`: No such file or directory (os error 2)");
    // Starting through child says "spawn" where status and output say "execute"; the rest of the
    // message is the same.
    EXPECT_EQ(script.error(script.process("qv-no-such-program"), "child"),
              "failed to spawn process `qv-no-such-program`: No such file or directory (os error 2)");
    // /tmp exists but is a folder, and the system refuses to execute a folder with error 13, not
    // with the "not found" error 2.
    EXPECT_EQ(script.error(script.process("/tmp"), "status"),
              "failed to execute process `/tmp`: Permission denied (os error 13)");
    // A missing working folder gives the same error 2 as a missing program, and the message names
    // the program. The text alone does not tell the two apart.
    const Value in_missing_dir = script.call(script.process("true"), "current_dir", {S("/nonexistent-qv-dir")});
    EXPECT_EQ(script.error(in_missing_dir, "status"),
              "failed to execute process `true`: No such file or directory (os error 2)");
    // A NUL byte cannot reach the child: it would cut the argument short.
    const Value nul = script.call(script.process("true"), "arg", {S(std::string_view("a\0b", 3))});
    EXPECT_EQ(script.error(nul, "status"), "failed to execute process `true`: Invalid argument (os error 22)");
}

TEST(ProcessRuns, OutputCapturesBothStreamsAndDecodesLossily) {
    Script script;
    // printf in the shell turns \377 into the byte 0xFF, which is not valid UTF-8. It comes back
    // as the replacement character U+FFFD, the three bytes EF BF BD.
    const Value out = script.call(script.sh("printf 'a\\377b'; printf err >&2; exit 2"), "output");
    // The literal is split before "b" because b is a hex digit and would otherwise be read as part
    // of \xBD.
    EXPECT_EQ(value_to_string(out), "{\"status\":2,\"stdout\":\"a\xEF\xBF\xBD" "b\",\"stderr\":\"err\"}");
    // null_stdio also holds for output: what the shell writes is dropped, and both fields are
    // present as empty strings.
    const Value quiet = script.call(script.call(script.sh("echo out; echo err >&2"), "null_stdio"), "output");
    EXPECT_EQ(value_to_string(quiet), "{\"status\":0,\"stdout\":\"\",\"stderr\":\"\"}");
}

TEST(ProcessRuns, StdinTextReachesEveryRun) {
    Script script;
    const Value echo = script.call(script.helper({S("echo")}), "stdin", {S("abc")});
    EXPECT_EQ(script.shown(script.call(echo, "output"), "get", {S("stdout")}), "abc");
    // status writes it too: the shell reads it and exits with what it read.
    const Value reader = script.call(script.sh("read x; test \"$x\" = hello"), "stdin", {S("hello\n")});
    EXPECT_EQ(script.shown(reader, "status"), "0");
    // Without the text the child reads the end of input at once.
    EXPECT_EQ(script.shown(script.call(script.helper({S("echo")}), "output"), "get", {S("stdout")}), "");
    // stdin without a text is no error; the result is still a process value with the same program.
    EXPECT_EQ(script.shown(script.call(echo, "stdin"), "get_program"), kHelper);
}

TEST(ProcessRuns, LargeInputAndOutputAtOnceNeverBlock) {
    Script script;
    // More than any pipe holds in each direction.
    const std::string input(3 << 20, 'i');
    // The input is 3 << 20 = 3145728 bytes. If it were all written before any output was read, the
    // helper would block on its full output pipe and stop reading, and both sides would wait for
    // each other.
    const Value echo = script.call(script.helper({S("echo")}), "stdin", {S(input)});
    const Value out = script.call(echo, "output");
    EXPECT_EQ(field(out, "stdout").text().size(), input.size());
    // The same danger between the two outputs: reading stdout to its end before touching stderr
    // would hang, because the helper cannot finish while its stderr pipe is full.
    const Value flood = script.call(script.helper({S("flood"), I(5 << 20), S("stderr")}), "output");
    EXPECT_EQ(field(flood, "stderr").text().size(), std::size_t{5 << 20});
}

TEST(ProcessRuns, EnvironmentAndWorkingFolder) {
    Script script;
    // The bare name env still has to be found here, although the cleared environment holds no
    // PATH.
    Value p = script.call(script.process("env"), "env_clear");
    p = script.call(p, "env", {S("A"), S("1")});
    p = script.call(p, "env", {S("B"), S("x=y")});
    EXPECT_EQ(field(script.call(p, "output"), "stdout").text(), "A=1\nB=x=y\n");

    // Without env_clear the child has ours, with the changes on top.
    ScopedEnv inherited("QV_PROCESS_TEST_INHERITED", "ours");
    const Value shell = script.call(script.sh("echo \"$QV_PROCESS_TEST_INHERITED $HOME_CHANGED\""), "env",
                                    {S("HOME_CHANGED"), S("theirs")});
    EXPECT_EQ(field(script.call(shell, "output"), "stdout").text(), "ours theirs\n");
    // The variable removed from the changes is the inherited one again.
    const Value back = script.call(script.call(script.sh("echo $QV_PROCESS_TEST_INHERITED"), "env",
                                               {S("QV_PROCESS_TEST_INHERITED"), S("changed")}),
                                   "env_remove", {S("QV_PROCESS_TEST_INHERITED")});
    EXPECT_EQ(field(script.call(back, "output"), "stdout").text(), "ours\n");

    const Value pwd = script.call(script.process("pwd"), "current_dir", {S("/tmp")});
    EXPECT_EQ(field(script.call(pwd, "output"), "stdout").text(), "/tmp\n");
    // A bare name is searched in the PATH the child gets.
    const Value searched = script.call(script.process("qv_process_helper"), "env",
                                       {S("PATH"), S(kHelper.substr(0, kHelper.rfind('/')))});
    // PATH names just the helper's folder, so the lookup depends on the binary's file name being
    // qv_process_helper.
    EXPECT_EQ(field(script.call(script.call(searched, "arg", {S("pids")}), "output"), "status").as_int(), 0);
}

// Ignored signals and the blocked mask pass through exec, so a child would take over whatever the
// parent had set unless both are reset before the program starts.
TEST(ProcessRuns, ChildrenStartWithDefaultSignals) {
    Script script;
    EXPECT_EQ(field(script.call(script.helper({S("signals")}), "output"), "stdout").text(),
              "SIGPIPE default\nmask empty\n");
}

TEST(ProcessRuns, RefusedInAWebRequest) {
    Script script;
    script.vm.web_request = std::make_shared<WebResponseControl>();
    const Value p = script.process("true");
    // wait is refused as well, although this value has no child and would otherwise give the empty
    // value. The check for a web request comes first.
    for (std::string_view method : {"status", "output", "child", "wait"})
        EXPECT_EQ(script.error(p, method), "process." + std::string(method) +
                                               "() cannot perform blocking or forking process operations in the "
                                               "context of a web request");
    // Methods that neither start nor wait for a process still work within a request. kill answers
    // false, as it does elsewhere without a child.
    EXPECT_EQ(script.shown(p, "get_program"), "true");
    EXPECT_FALSE(script.call(p, "kill").as_bool());
}

TEST(ProcessChild, WithoutAChild) {
    Script script;
    const Value p = script.process("true");
    for (std::string_view method : {"pid", "wait", "try_wait", "stdout", "stdout_read", "stderr_read",
                                    "stdout_read_lines", "stderr_read_lines"})
        EXPECT_TRUE(script.call(p, method).is_empty()) << method;
    for (std::string_view method : {"kill", "suspend", "resume", "child_running"})
        EXPECT_FALSE(script.call(p, method).as_bool()) << method;
}

TEST(ProcessChild, ReadsReportTheEmptyEndOnce) {
    ScopedEnv timeout("QV_PROCESS_PIPE_TIMEOUT_MS", "20000");
    Script script;
    const Value quiet = script.call(script.process("true"), "child");
    EXPECT_EQ(script.shown(quiet, "wait"), "0");
    // The child wrote nothing, so the first read reports the end as "" and later ones give the
    // empty value. stdout and stderr keep track of this separately, and the line readers use [] in
    // place of "".
    const Value first = script.call(quiet, "stdout_read");
    ASSERT_TRUE(first.is_string());
    EXPECT_EQ(first.text(), "");
    EXPECT_TRUE(script.call(quiet, "stdout_read").is_empty());
    EXPECT_EQ(script.shown(quiet, "stderr_read_lines"), "[]");
    EXPECT_TRUE(script.call(quiet, "stderr_read_lines").is_empty());

    const Value lines = script.call(script.sh("printf 'a\\r\\nb'; printf 'e\\n' >&2"), "child");
    EXPECT_EQ(script.shown(lines, "wait"), "0");
    // wait reports the exit, not that the output has been collected. Without this step the read
    // below could return only part of the lines.
    stdout_when_closed(script, lines);
    // The \r before the newline is removed, and the last line counts although no newline ends it.
    EXPECT_EQ(script.shown(lines, "stdout_read_lines"), "[\"a\",\"b\"]");
    // The stream was already closed when its data was read, so no [] comes between the lines and
    // the empty value.
    EXPECT_TRUE(script.call(lines, "stdout_read_lines").is_empty());
    EXPECT_EQ(script.shown(lines, "stderr_read"), "e\n");
    const Value state = script.call(lines, "stdout");
    // total_read is 4 for the bytes a, \r, \n and b: it counts what arrived, not the text left
    // after splitting. The limit and read chunk are the defaults, while the timeout is the one set
    // above.
    EXPECT_EQ(value_to_string(state),
              "{\"kind\":\"stdout\",\"available\":0,\"closed\":true,\"overflow\":false,\"total_read\":4,"
              "\"limit\":1048576,\"read_chunk\":8192,\"timeout_ms\":20000}");
}

TEST(ProcessChild, StdinTextIsDeliveredThenEndOfInput) {
    ScopedEnv timeout("QV_PROCESS_PIPE_TIMEOUT_MS", "20000");
    Script script;
    const Value child = script.call(script.call(script.helper({S("echo")}), "stdin", {S("abc")}), "child");
    // This returns only if the child's input is closed after the text; a helper still waiting for
    // more input would not exit.
    EXPECT_EQ(script.shown(child, "wait"), "0");
    EXPECT_EQ(script.shown(child, "stdout_read"), "abc");
}

TEST(ProcessChild, ReadsComeInChunksOfTheReadSize) {
    ScopedEnv timeout("QV_PROCESS_PIPE_TIMEOUT_MS", "20000");
    ScopedEnv chunk("QV_PROCESS_PIPE_READ_CHUNK", "4");
    Script script;
    const Value child = script.call(script.sh("printf abcdefghij"), "child");
    EXPECT_EQ(script.shown(child, "wait"), "0");
    std::string all;
    // Ten rounds suffice for the ten bytes even if each read brings just one. The sizes are
    // checked only against the upper bound of 4, because a pipe may hand over less than was asked
    // for.
    for (int i = 0; i < 10; ++i) {
        const Value part = script.call(child, "stdout_read");
        if (!part.is_string()) break;
        EXPECT_LE(part.text().size(), 4u);
        all += part.text();
    }
    EXPECT_EQ(all, "abcdefghij");
}

TEST(ProcessChild, PipeSettingsFromTheEnvironment) {
    Script script;
    const Value p = script.process("true");
    struct Case {
        const char* name;
        const char* value;
        std::string_view message;
    };
    // A limit of 4096 is a valid number but lies below the default read chunk of 8192, so the pair
    // is refused. The last value is a byte that is not valid UTF-8.
    const Case cases[] = {
        {"QV_PROCESS_PIPE_LIMIT", "0", "QV_PROCESS_PIPE_LIMIT must be greater than 0"},
        {"QV_PROCESS_PIPE_LIMIT", "4096", "QV_PROCESS_PIPE_READ_CHUNK cannot be greater than QV_PROCESS_PIPE_LIMIT"},
        {"QV_PROCESS_PIPE_LIMIT", " 5", "QV_PROCESS_PIPE_LIMIT must be a non-negative integer"},
        {"QV_PROCESS_PIPE_READ_CHUNK", "0", "QV_PROCESS_PIPE_READ_CHUNK must be greater than 0"},
        {"QV_PROCESS_PIPE_READ_CHUNK", "-1", "QV_PROCESS_PIPE_READ_CHUNK must be a non-negative integer"},
        {"QV_PROCESS_PIPE_TIMEOUT_MS", "soon", "QV_PROCESS_PIPE_TIMEOUT_MS must be a non-negative integer"},
        {"QV_PROCESS_PIPE_TIMEOUT_MS", "\xff", "failed to read QV_PROCESS_PIPE_TIMEOUT_MS: environment variable was "
                                               "not valid unicode"},
    };
    for (const Case& c : cases) {
        // Restored at the end of each round, so a bad value does not leak into the next case. p
        // was made before any of them, which shows that the settings are read when the child
        // starts.
        ScopedEnv setting(c.name, c.value);
        EXPECT_EQ(script.error(p, "child"), c.message) << c.name << "=" << c.value;
    }
    // Read at every start: 0 is a valid timeout, "+" a valid sign.
    ScopedEnv zero("QV_PROCESS_PIPE_TIMEOUT_MS", "0");
    // A limit equal to the read chunk is accepted, 16 against 16, while 15 is refused below. That
    // error names QV_PROCESS_PIPE_LIMIT even though the limit came from pipe_limit.
    ScopedEnv plus("QV_PROCESS_PIPE_READ_CHUNK", "+16");
    const Value child = script.call(script.call(p, "pipe_limit", {S("+16")}), "child");
    EXPECT_EQ(script.shown(child, "wait"), "0");
    EXPECT_EQ(script.shown(script.call(child, "stdout"), "get", {S("limit")}), "16");
    EXPECT_EQ(script.shown(script.call(child, "stdout"), "get", {S("timeout_ms")}), "0");
    // The value's own limit is checked against the read chunk when it starts.
    EXPECT_EQ(script.error(script.call(p, "pipe_limit", {I(15)}), "child"),
              "QV_PROCESS_PIPE_READ_CHUNK cannot be greater than QV_PROCESS_PIPE_LIMIT");
}

TEST(ProcessChild, OverflowIsStickyAndTheChildKeepsWriting) {
    ScopedEnv chunk("QV_PROCESS_PIPE_READ_CHUNK", "4");
    Script script;
    // The limit of 10 needs the small read chunk set above, as the default chunk would be refused
    // at the start. With full chunks of 4 the unread count goes 4, 8, 12, and 12 is past the
    // limit.
    const Value small = script.call(script.call(script.sh("printf 01234567890123456789"), "pipe_limit", {I(10)}),
                                    "child");
    EXPECT_EQ(script.shown(small, "wait"), "0");
    stdout_when_closed(script, small);
    const std::string overflow = "process stdout unread output exceeds the QV_PROCESS_PIPE_LIMIT limit of 10 bytes";
    EXPECT_EQ(script.error(small, "stdout_read"), overflow);
    // The second read fails with the same text, also through the other read method: reporting the
    // error does not clear it.
    EXPECT_EQ(script.error(small, "stdout_read_lines"), overflow);
    EXPECT_TRUE(field(script.call(small, "stdout"), "overflow").as_bool());

    // Far more than the limit: the reader drains it all and the child ends.
    ScopedEnv default_chunk("QV_PROCESS_PIPE_READ_CHUNK", "8192");
    const Value flood = script.call(script.helper({S("flood"), I(8 << 20)}), "child");
    EXPECT_EQ(script.shown(flood, "wait"), "0");
    // No wait for the closed stream is needed first. The helper can exit only after nearly all of
    // its 8388608 bytes have left the pipe, far more than the limit of 1048576, so the overflow is
    // already recorded.
    EXPECT_EQ(script.error(flood, "stdout_read"),
              "process stdout unread output exceeds the QV_PROCESS_PIPE_LIMIT limit of 1048576 bytes");
    const Value state = stdout_when_closed(script, flood);
    // Nothing is counted once the error is recorded.
    EXPECT_TRUE(field(state, "closed").as_bool());
    EXPECT_LT(field(state, "total_read").as_int(), 8 << 20);
    EXPECT_LE(field(state, "available").as_int(), 1048576);
}

TEST(ProcessChild, InheritedStreamsAreNotCaptured) {
    Script script;
    const Value child = script.call(script.call(script.process("true"), "inherit_stdio"), "child");
    EXPECT_TRUE(script.call(child, "stdout").is_empty());
    EXPECT_TRUE(script.call(child, "stdout_read").is_empty());
    EXPECT_EQ(script.shown(child, "wait"), "0");
    // window_hidden turns inheriting off again.
    const Value hidden = script.call(script.call(script.call(script.process("true"), "inherit_stdio"),
                                                 "window_hidden"),
                                     "child");
    // A state that is not empty means the stream has a pipe again.
    EXPECT_FALSE(script.call(hidden, "stdout").is_empty());
    EXPECT_EQ(script.shown(hidden, "wait"), "0");
}

TEST(ProcessChild, KillEndsTheWholeTree) {
    ScopedEnv timeout("QV_PROCESS_PIPE_TIMEOUT_MS", "20000");
    Script script;
    const Value child = script.call(script.helper({S("tree")}), "child");
    const auto [pid, grandchild] = tree_pids(script, child);
    // The first pid is the helper's own report, so this confirms that the pid method names the
    // real process and not a process in between.
    ASSERT_EQ(pid, script.call(child, "pid").as_int());
    ASSERT_GT(grandchild, 0);
    // The empty value means the child is still running, so the kill below really has something to
    // end.
    EXPECT_TRUE(script.call(child, "try_wait").is_empty());
    EXPECT_TRUE(script.call(child, "kill").as_bool());
    // The grandchild no longer runs (a zombie waits for whoever inherits it).
    EXPECT_TRUE(reaches_state(grandchild, "Z-"));
    // A killed child reports 1, not the 128-plus-signal form of a process ended by a signal of its
    // own.
    EXPECT_EQ(script.shown(child, "wait"), "1");
    EXPECT_FALSE(script.call(child, "kill").as_bool());
    // child_running tells that the value has a child, not that the child is alive. kill, suspend
    // and resume do look at that and give false once it has ended.
    EXPECT_TRUE(script.call(child, "child_running").as_bool());
    EXPECT_EQ(script.shown(child, "try_wait"), "1");
    EXPECT_FALSE(script.call(child, "suspend").as_bool());
    EXPECT_FALSE(script.call(child, "resume").as_bool());
}

TEST(ProcessChild, SuspensionsCountAndCoverTheTree) {
    ScopedEnv timeout("QV_PROCESS_PIPE_TIMEOUT_MS", "20000");
    Script script;
    const Value child = script.call(script.helper({S("tree")}), "child");
    const auto [pid, grandchild] = tree_pids(script, child);
    ASSERT_GT(grandchild, 0);
    // Two suspensions take two resumes. T is the state letter of a stopped process, checked for
    // both processes because a signal to the child alone would leave the grandchild running.
    EXPECT_TRUE(script.call(child, "suspend").as_bool());
    EXPECT_TRUE(script.call(child, "suspend").as_bool());
    EXPECT_TRUE(reaches_state(pid, "T"));
    EXPECT_TRUE(reaches_state(grandchild, "T"));
    EXPECT_TRUE(script.call(child, "resume").as_bool());
    // One suspension is left: nothing continues.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Read once after the pause instead of polled: a wrong continue would need a moment to show,
    // and a poll for T would succeed at once on the old state.
    EXPECT_EQ(process_state(pid), 'T');
    EXPECT_EQ(process_state(grandchild), 'T');
    EXPECT_TRUE(script.call(child, "resume").as_bool());
    // S is the sleeping state the idle helpers return to. It is polled because they may be briefly
    // running after the continue.
    EXPECT_TRUE(reaches_state(pid, "S"));
    EXPECT_TRUE(reaches_state(grandchild, "S"));
    // A suspended tree can be killed.
    EXPECT_TRUE(script.call(child, "suspend").as_bool());
    EXPECT_TRUE(reaches_state(pid, "T"));
    EXPECT_TRUE(script.call(child, "kill").as_bool());
    EXPECT_EQ(script.shown(child, "wait"), "1");
    EXPECT_TRUE(reaches_state(grandchild, "Z-"));
}

TEST(ProcessChild, AnotherChildReplacesTheFirst) {
    ScopedEnv timeout("QV_PROCESS_PIPE_TIMEOUT_MS", "20000");
    Script script;
    const Value p = script.sh("echo one");
    const Value first = script.call(p, "child");
    EXPECT_EQ(script.shown(first, "wait"), "0");
    // A separate sh call makes a process value of its own, so its child and unread output must
    // stay untouched when p starts again below.
    const Value other = script.call(script.sh("echo two"), "child");
    EXPECT_EQ(script.shown(other, "wait"), "0");
    // p may start again once its earlier child has ended. `first` shares its child with p, so it
    // is read after this second start.
    const Value second = script.call(p, "child");
    EXPECT_EQ(script.shown(second, "wait"), "0");
    EXPECT_EQ(script.shown(first, "stdout_read"), "one\n");
    EXPECT_EQ(script.shown(other, "stdout_read"), "two\n");
}

TEST(ProcessChild, AnAbandonedChildIsReaped) {
    std::int64_t pid = 0;
    {
        // The block ends while sleep is still running, so the values and the Vm are destroyed with
        // the child alive.
        Script script;
        // exec replaces the shell with sleep, so the recorded pid is the process that sleeps and
        // not a shell waiting for it.
        const Value child = script.call(script.sh("exec sleep 0.2"), "child");
        pid = script.call(child, "pid").as_int();
    }
    // Nobody waits for it, yet it does not stay a zombie.
    EXPECT_TRUE(reaches_state(pid, "-"));
}

}  // namespace
}  // namespace qv
