/*
 * Supplies the text a new project starts with. Two texts are fixed literals returned as views; the
 * two pages are built at each call by filling one shared HTML template, which the server variant
 * then wraps in a print statement. The template's button calls `hello` by name through
 * `window.qv.call`, so that name has to match the function in the main script.
 */
#include "app/commands/project_starter.h"

#include <utility>

namespace qv {

namespace {

// The page of both modes, with its title and the name it sends to `hello`.
constexpr std::string_view kPage = R"starter(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@TITLE@</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 0; padding: 32px; background: #f6f7f9; color: #20242c; }
  h1 { font-size: 24px; margin: 0 0 16px; }
  button { font: inherit; padding: 8px 16px; border: 0; border-radius: 6px; background: #2563eb; color: #fff; cursor: pointer; }
  pre { margin-top: 16px; padding: 12px; border-radius: 6px; background: #fff; border: 1px solid #d8dde6; white-space: pre-wrap; }
</style>
</head>
<body>
<h1>@TITLE@</h1>
<button id="hello">Call hello</button>
<pre id="output">ready</pre>
<script>
  document.getElementById("hello").addEventListener("click", async function () {
    var output = document.getElementById("output");
    try {
      var answer = await window.qv.call("hello", { name: "@NAME@", time: new Date().toISOString() });
      output.textContent = JSON.stringify(answer, null, 2);
    } catch (error) {
      output.textContent = String(error && error.message ? error.message : error);
    }
  });
</script>
</body>
</html>
)starter";

// Copies the template, then replaces each mark wherever it occurs; the title mark stands twice, in
// `<title>` and `<h1>`. The texts go in unescaped, so a title must be valid as HTML and a name as
// the inside of a double-quoted JavaScript string.
std::string page_with(std::string_view title, std::string_view name) {
    std::string page(kPage);
    // Titles are filled before names. Each search resumes after the inserted text, so a
    // replacement holding its own mark cannot loop forever.
    for (const auto& [mark, text] : {std::pair{std::string_view("@TITLE@"), title}, std::pair{std::string_view("@NAME@"), name}})
        for (std::size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + text.size()))
            page.replace(at, mark.size(), text);
    return page;
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view starter_main_script() {
    return R"starter(/**
 * Frontend bridge test function.
 *
 * @param data the JSON object provided by the frontend
 * @return the desktop bridge test result
 */
fn hello(data) {
  return {error: false, message: 'message received', data: data}
}
)starter";
}

std::string_view starter_server_script() {
    return R"starter(// The local web service of the application: pages under www/, served on
// the loopback address only.
net.listen({
  type: 'web',
  bind: '127.0.0.1:18280',
  sites: [{
    domains: ['127.0.0.1'],
    root: 'www/',
    entry: 'main.qv',
    upload: {temp: 'temp/'}
  }]
})
)starter";
}


std::string starter_index_page() { return page_with("QV Desktop App", "QV App"); }

// One statement printing the page (it has neither backticks nor "${").
std::string starter_server_page_script() { return "print(`" + page_with("QV Server App", "QV Server App") + "`)\n"; }

}  // namespace qv
