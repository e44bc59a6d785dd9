// What a web request costs its blocking-pool thread: making and dropping a
// request Vm alone (with the `web` object as a request has it), and the
// whole job for a "hello" entry script and for one that renders a `# TPL`
// page, with the entry from the thread's compile cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/modules.h"
#include "lang/value.h"
#include "net/web/web_request_job.h"
#include "vm/vm.h"
#include "vm/web_response.h"

namespace {

namespace fs = std::filesystem;

struct Site {
    fs::path dir;
    qv::SiteState hello, page;

    Site() {
        qv::start_host();  // the modules a route script calls (`html`)
        std::string pattern = (fs::temp_directory_path() / "qv_bench_web_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        std::ofstream(dir / "hello.qv") << "print(\"Hello, world!\")\n";
        std::ofstream(dir / "page.qv") << "name = html(web.get.name ?? \"world\").escape()\ninclude \"page.tpl\"\n";
        std::ofstream(dir / "page.tpl") << "# TPL\n<!DOCTYPE html>\n<html><body><h1>Hello, ${name}!</h1>\n<ul>${\n"
                                           "for i in [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] {\n"
                                           "  print(\"<li>Item \" + i + \" for \" + name + \"</li>\")\n}\n}$</ul>\n"
                                           "</body></html>\n";
        // Old time stamps: the cache trusts them without reading the files again.
        for (const char* name : {"hello.qv", "page.qv", "page.tpl"})
            fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
        hello = qv::SiteState{dir.string(), (dir / "hello.qv").string(), (dir / "uploads").string(), nullptr};
        page = qv::SiteState{dir.string(), (dir / "page.qv").string(), (dir / "uploads").string(), nullptr};
    }
    ~Site() { fs::remove_all(dir); }
};

const Site& site() {
    static const Site s;
    return s;
}

qv::WebRequestData request() {
    qv::WebRequestData data;
    data.method = data.method_text = "GET";
    data.url = "page";
    data.query = "name=Ann";
    data.version = "HTTP/1.1";
    data.scheme = "http";
    data.headers = {{"host", "127.0.0.1:8080"}, {"user-agent", "wrk"}, {"accept", "*/*"}};
    data.local_addr = "socket://127.0.0.1:8080";
    data.remote_addr = "socket://127.0.0.1:40000";
    data.ip = "127.0.0.1";
    data.port = 40000;
    return data;
}

void BM_RequestVm(benchmark::State& state) {
    for (auto _ : state) {
        qv::Vm vm = qv::Vm::with_root_str(site().hello.root);
        vm.web_request = std::make_shared<qv::WebResponseControl>();
        qv::Value web = qv::Value::new_object();
        web.as_object().map.set("url", qv::Value::string("page"));
        vm.globals.insert_or_assign("web", std::move(web));
        benchmark::DoNotOptimize(vm);
    }
}
BENCHMARK(BM_RequestVm);

void run_job(benchmark::State& state, const qv::SiteState& entry) {
    const qv::WebRequestData data = request();
    for (auto _ : state) {
        qv::WebJobReply reply = qv::web_request_run(entry, data);
        if (auto* failure = std::get_if<qv::WebJobFailure>(&reply)) {
            state.SkipWithError(failure->text().c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void BM_RequestJobHello(benchmark::State& state) { run_job(state, site().hello); }
BENCHMARK(BM_RequestJobHello);

void BM_RequestJobTemplatePage(benchmark::State& state) { run_job(state, site().page); }
BENCHMARK(BM_RequestJobTemplatePage);

}  // namespace
