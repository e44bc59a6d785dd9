#include "net/web/web_main_page.h"

namespace qv {

// Until scripts answer requests, every request of the catch-all route gets
// the same plain-text answer.
void web_main_page(const std::shared_ptr<WebExchange>& exchange, WebDone done) {
    WebResponse& response = exchange->response;
    response.status = 501;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.headers.set("Server", "QV");
    response.body = "The web server does not run route scripts yet";
    done();
}

}  // namespace qv
