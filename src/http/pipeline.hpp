// The first two steps of every request's pipeline (access log, crash
// recovery) and the two ways of naming a client's address.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "http/router.hpp"

namespace stowly::http {

// One line per request on out (standard output in the service), written
// after the answer has been sent; colours when out is a terminal.
Middleware AccessLog(FILE* out);
// An exception escaping the rest of the chain becomes a 500 with an empty
// body and a report on err; a broken client connection is only recorded.
Middleware Recovery(FILE* err);

// X-Content-Type-Options: nosniff on every answer; on HTML pages also a
// Content-Security-Policy that allows the page's own scripts and styles
// only, no framing, and Referrer-Policy: no-referrer (download links carry
// a key in their query).
Middleware SecurityHeaders();

// Go-style duration text: "250µs", "1.5ms", "2.1s", "1m30s".
std::string formatDuration(long long nanos);
// Go-syntax quoted string ("\"/a?b\"" with backslash escapes).
std::string quoteString(std::string_view s);

// The rate-limiter key: forwarding headers are believed only from a peer on
// loopback or a private range (a reverse proxy in front of the service):
// X-Real-IP when it is an address, else the client's entry of
// X-Forwarded-For; IPv6 clients are keyed by their /64.
std::string resolveIP(const Request& req);
// The same from the peer's address and the two headers' first values.
std::string clientKey(std::string_view peer, std::optional<std::string_view> realIp,
                      std::optional<std::string_view> forwardedFor);
// IPv4 (IPv4-mapped included) as it is, IPv6 as its /64 ("2001:db8::/64").
std::string limiterKey(std::string_view ip);
// The access log's address: X-Forwarded-For, then X-Real-IP, counted only
// when every comma-separated entry is an IP address; else the peer.
std::string accessLogIP(const Request& req);
bool isTrustedProxy(std::string_view ip);
// Canonical text of an IP address (IPv4-mapped IPv6 as dotted decimal), or
// empty when the text is not an address.
std::string canonicalIp(std::string_view text);

}  // namespace stowly::http
