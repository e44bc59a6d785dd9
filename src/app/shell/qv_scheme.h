// The `qv` URI scheme of a web context: registered secure and CORS-enabled,
// each request answered by a resource callback off the main thread.
#pragma once

#include <functional>
#include <string_view>

#include "bundle/resource_response.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace qv {

class MainThreadExecutor;
class InvocationWorker;

// Called on `worker` with the request's URI as WebKit gives it.
using ResourceCallback = std::function<ResourceResponse(std::string_view uri)>;

// The executor and worker must outlive the context.
void register_qv_scheme(WebKitWebContext* context, ResourceCallback resources, MainThreadExecutor& executor,
                        InvocationWorker& worker);

}  // namespace qv
