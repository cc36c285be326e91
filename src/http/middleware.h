#pragma once
// The layers every request passes before its route or the fallback: recovery, then cross-origin.
#include <string>
#include <string_view>

#include "core/http_message.h"

namespace vm::http {

// Catches any exception escaping `next`: writes a message naming the request, the exception's
// type and what() to standard error and answers 500 with an empty body. The server goes on.
Handler WithRecovery(Handler next);

// Writes the recovery message for the exception being handled; call it only inside a catch
// block. `stage` says where it escaped ("handler", "stream"). Used by the recovery layer and by
// the server for streamed answers.
void ReportRecovered(const Request& req, std::string_view stage);

// The cross-origin layer. Browsers may call this server from its own pages and from pages served
// on the loopback interface (a development server of the UI); every other origin is foreign.
//
// - No Origin, or Origin equal to "http://" or "https://" + Host (the UI itself): untouched.
// - Allowed (loopback) origin: a preflight (OPTIONS with Access-Control-Request-Method) gets 204
//   with the allowed methods, headers and a 12 h cache time and runs no handler; any other
//   request runs and its answer carries the origin, Vary: Origin, credentials and exposed headers.
// - Foreign origin: a preflight or a state-changing request (POST, PUT, PATCH, DELETE; a plain
//   form post needs no preflight) gets 403 {"error": "Origin not allowed"}; other requests run
//   without any cross-origin header, so the browser keeps their answer from the foreign page.
Handler WithCrossOrigin(Handler next);

// "http(s)://localhost", "http(s)://127.x.x.x", "http(s)://[::1]", each with an optional ":port".
bool IsLoopbackOrigin(std::string_view origin);
// Origin is "http://" or "https://" followed by exactly the Host header.
bool IsSameOrigin(std::string_view origin, std::string_view host);
// The origin may call this server (same origin or loopback).
bool OriginAllowed(std::string_view origin, std::string_view host);

}  // namespace vm::http
