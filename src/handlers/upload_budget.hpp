// Where the upload endpoints ask the storage budgets, before a body byte is
// read: who uploads, what the request says it brings, and the refusal's
// answer (507 "服务器存储空间不足" below the free-space floor, 507
// "今日上传额度已用完，请明天再试" past the client's day).
#pragma once

#include <cstdint>
#include <optional>

#include "http/request.hpp"
#include "http/response.hpp"
#include "main/services.hpp"
#include "services/upload_budget.hpp"

namespace stowly::handlers {

// The client as the budgets count it: its address as the rate limiters key
// it (IPv4, or the IPv6 /64); exempt with an administrator's token.
services::Uploader uploaderOf(const http::Request& req, const utils::JWTUtil& jwt);

// The body length the request announces, when it does.
std::optional<std::int64_t> announcedLength(const http::Request& req);

// May this client store its body now? The meter that counts the bytes as they
// go to disk; or none, the refusal answered (as plain text when asked).
std::optional<services::UploadMeter> admitUpload(app::Services& s, http::Request& req, http::Response& res,
                                                 bool asText = false);

// The free-space floor alone, for what adds bytes already counted (a chunk,
// a completion): false once the refusal is answered.
bool checkFreeSpace(app::Services& s, http::Response& res);

}  // namespace stowly::handlers
