// Building JavaScript strings and the errors the functions throw or reject with.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

#include "wee/operations.h"

namespace boundary {

// Whatever a failed call left pending is dropped: the error being built is
// the one to raise.
void clearException(napi_env env);

napi_value undefinedValue(napi_env env);

// A text of this library's own (a message part, a code, a name): always fits.
napi_value shortString(napi_env env, std::string_view text);

// The error for `failure` in a call of `op`: `path` and `io` where the
// failure's form names them, `more` after an OS text or a plain one.
napi_value failureError(napi_env env, const wee::Operation& op, wee::Failure failure, std::string_view path = {},
                        const wee::IoStatus& io = {}, const std::string& more = {});

// The error for a job that failed.
napi_value outcomeError(napi_env env, const wee::Job& job);

}  // namespace boundary
