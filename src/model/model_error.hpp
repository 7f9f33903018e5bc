#pragma once
// The one exception type of a failed model call.
#include "json/error_text.hpp"

#include <string>

namespace tolvane {

class ModelError : public TextError {
 public:
  // `status` is the HTTP status of the service's answer, 0 when the call
  // failed below HTTP (connection, time-out, cut stream) or when the service
  // reported the failure inside a stream that had already started.
  ModelError(const std::string& message, int status = 0, bool is_auth = false,
             std::string request_id = {}, std::string error_type = {}, bool cancelled = false)
      : TextError(message),
        status_(status),
        is_auth_(is_auth),
        cancelled_(cancelled),
        request_id_(std::move(request_id)),
        error_type_(std::move(error_type)) {}

  // The service rejected the credentials (bad or missing key).
  bool is_auth() const noexcept { return is_auth_; }
  int status() const noexcept { return status_; }
  // The service's `request-id` for the failed call, "" when unknown.
  const std::string& request_id() const noexcept { return request_id_; }
  // The service's error type ("overloaded_error", "rate_limit_error", ...), "" when unknown.
  const std::string& error_type() const noexcept { return error_type_; }
  // The caller's cancel flag stopped the call.
  bool cancelled() const noexcept { return cancelled_; }

 private:
  int status_;
  bool is_auth_;
  bool cancelled_;
  std::string request_id_;
  std::string error_type_;
};

}  // namespace tolvane
