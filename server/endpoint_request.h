#pragma once

#include "endpoint_handlers.h"
#include "form_fields.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvasto_service {

// An upload carries one slice of 10 MiB and a few fields.
inline constexpr std::size_t largest_request_body = std::size_t{11} << 20;
// The other calls send a handful of short signed fields.
inline constexpr std::size_t largest_form_body = 8 << 10;
inline constexpr std::size_t largest_header_block = 32 << 10;
inline constexpr std::size_t longest_uri = 8 << 10;

struct EndpointReply {
    unsigned status = 200;
    std::string body;
    // The rest of the request is left unread, so the connection cannot go on.
    bool close = false;
};

// What the HTTP layer tells of a request once its header block is in.
struct RequestHead {
    std::string method;
    std::string uri; // path and query as sent
    std::size_t header_bytes = 0;
    std::vector<std::string> content_lengths;
    std::vector<std::string> transfer_encodings;
    std::string content_type;
    std::string content_encoding;
};

// The Content-Length a head declares; SIZE_MAX when it is not a number.
std::optional<std::size_t> declared_body_length(const RequestHead& head);
// One way to tell where the body ends: no conflicting or unknown framing.
bool has_sound_framing(const RequestHead& head);

EndpointReply json_reply(unsigned status, const nlohmann::json& reply, bool close = false);
EndpointReply refused_request(unsigned status, const Verdict& why);
// The answer to a handler's exception: a full disk has its own.
EndpointReply fault_reply(const std::string& where, const std::exception& fault);

enum class Endpoint { prepare, upload, merge, get_progress, get_result };

// One call from its header block to its reply: bounds its framing and size,
// reads its form as it arrives and hands the fields to the endpoint.
class EndpointRequest {
  public:
    explicit EndpointRequest(EndpointHandlers& handlers);
    EndpointRequest(const EndpointRequest&) = delete;
    EndpointRequest& operator=(const EndpointRequest&) = delete;
    ~EndpointRequest();

    // A reply here refuses the request before its body is read.
    std::optional<EndpointReply> begin(const RequestHead& head);
    // A reply here refuses the request while its body still arrives.
    std::optional<EndpointReply> take(std::string_view piece);
    EndpointReply finish();

  private:
    std::optional<EndpointReply> check_head(const RequestHead& head);
    std::optional<EndpointReply> start_body(const std::string& content_type);
    bool part_begins(const MultipartReader::PartHead& part);
    bool slice_bytes(std::string_view piece);
    EndpointReply answer(const FormFields& fields);
    EndpointReply finish_upload();

    EndpointHandlers& handlers_;
    Endpoint endpoint_ = Endpoint::prepare;
    std::size_t body_limit_ = largest_form_body;
    std::size_t body_bytes_ = 0;
    std::string form_body_;
    std::unique_ptr<MultipartReader> multipart_;
    std::unique_ptr<TaskStore::SliceWriter> slice_;
    // Why the endpoint stopped reading the slice.
    nlohmann::json slice_refusal_;
};

} // namespace ruvasto_service
