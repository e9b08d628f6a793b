/*
 * Drives one HTTP call through three steps that must come in order: begin checks the head and
 * chooses how the body will be read, take receives the body in pieces, and finish hands the fields
 * to EndpointHandlers. A urlencoded body is collected whole in form_body_ and parsed at the end.
 * Any other body must be multipart, read by a MultipartReader whose callbacks stream the upload's
 * content file part straight into a slice writer. Each refusal made here is logged and answered
 * with close set, since the rest of the body stays unread.
 */
#include "endpoint_request.h"

#include "console_log.h"
#include "lfasr_contract.h"

#include <string_view>
#include <system_error>

namespace ruvasto_service {

namespace {

struct Route {
    const char* path;
    Endpoint endpoint;
};

const Route routes[] = {
    {lfasr::endpoint_prepare, Endpoint::prepare},
    {lfasr::endpoint_upload, Endpoint::upload},
    {lfasr::endpoint_merge, Endpoint::merge},
    {lfasr::endpoint_get_progress, Endpoint::get_progress},
    {lfasr::endpoint_get_result, Endpoint::get_result},
};

// Only POST under lfasr::root_path matches, and the rest of the uri must equal a route path
// exactly, so a query string or a trailing slash finds no route.
const Route* route_of(const RequestHead& head) {
    if (head.method != "POST")
        return nullptr;
    const std::string_view root = lfasr::root_path;
    const std::string_view uri = head.uri;
    if (uri.substr(0, root.size()) != root)
        return nullptr;
    for (const Route& route : routes)
        if (uri.substr(root.size()) == route.path)
            return &route;
    return nullptr;
}

const Verdict body_too_large{err_body_too_large, "the request body is larger than 11 MiB"};
const Verdict form_too_large{err_form_too_large, "the form body is larger than 8 KiB"};
const Verdict bad_multipart{err_bad_multipart, "the multipart body could not be read"};

// Takes the text by value so it can lower-case the copy; expected must already be lowercase.
bool lower_equal(std::string text, const char* expected) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text == expected;
}

// Only the media type before any ';' is compared, so "Application/X-WWW-Form-Urlencoded;
// charset=utf-8" counts.
bool is_urlencoded(const std::string& content_type) {
    return lower_equal(content_type.substr(0, content_type.find(';')),
                       "application/x-www-form-urlencoded");
}

} // namespace

// Only the first length is read; check_framing refuses heads carrying more than one. Any non-digit
// or more than 18 characters gives SIZE_MAX, so "-1" or " 12" count as not a number, while 18
// digits always fit stoull.
std::optional<std::size_t> declared_body_length(const RequestHead& head) {
    if (head.content_lengths.empty())
        return std::nullopt;
    const std::string& text = head.content_lengths.front();
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return SIZE_MAX;
    return static_cast<std::size_t>(std::stoull(text));
}

namespace {

// Two lengths, or a length beside chunked, let two readers of one stream see two
// different requests; each is refused rather than resolved.
std::optional<Verdict> check_framing(const RequestHead& head) {
    if (head.content_lengths.size() > 1)
        return Verdict{err_conflicting_framing, "the request has more than one Content-Length"};
    if (!head.content_lengths.empty() && !head.transfer_encodings.empty())
        return Verdict{err_conflicting_framing,
                       "the request has both Content-Length and Transfer-Encoding"};
    // "Chunked" is accepted in any case, but a single value such as "gzip, chunked" fails the
    // comparison and is refused.
    if (head.transfer_encodings.size() > 1 || (head.transfer_encodings.size() == 1 &&
                                               !lower_equal(head.transfer_encodings[0], "chunked")))
        return Verdict{err_unknown_framing, "only the chunked Transfer-Encoding is accepted"};
    if (declared_body_length(head) == SIZE_MAX)
        return Verdict{err_conflicting_framing, "the Content-Length is not a number"};
    return std::nullopt;
}

} // namespace

bool has_sound_framing(const RequestHead& head) {
    return !check_framing(head);
}

EndpointReply json_reply(unsigned status, const nlohmann::json& reply, bool close) {
    // The replace error handler puts a replacement character where a string holds invalid UTF-8,
    // so dumping never throws on bytes echoed back from a field.
    return {status, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), close};
}

EndpointReply refused_request(unsigned status, const Verdict& why) {
    log_line("refused a request: " + why.failed);
    return json_reply(status, refused_reply(why), true);
}

EndpointReply fault_reply(const std::string& where, const std::exception& fault) {
    // A full disk gets status 507 and the no_space verdict; every other fault gets a generic 500.
    if (is_no_space(fault)) {
        log_line("no space on the disk for " + where);
        return json_reply(507, refused_reply(no_space), true);
    }
    log_line("fault on " + where + ": " + fault.what());
    return json_reply(500, refused_reply({err_internal, "the service failed to answer"}), true);
}

EndpointRequest::EndpointRequest(EndpointHandlers& handlers) : handlers_(handlers) {}

EndpointRequest::~EndpointRequest() = default;

// check_head must run first, because it sets endpoint_ and body_limit_, which take and part_begins
// rely on.
std::optional<EndpointReply> EndpointRequest::begin(const RequestHead& head) {
    if (auto refused = check_head(head))
        return refused;
    return start_body(head.content_type);
}

std::optional<EndpointReply> EndpointRequest::check_head(const RequestHead& head) {
    if (head.uri.size() > longest_uri)
        return refused_request(414, {err_uri_too_long, "the URI is longer than 8192 bytes"});
    if (head.header_bytes > largest_header_block)
        return refused_request(431,
                               {err_header_too_large, "the header block is larger than 32 KiB"});
    if (auto conflict = check_framing(head))
        return refused_request(400, *conflict);
    // A compressed body could fill the memory before any signature check.
    if (!head.content_encoding.empty() && !lower_equal(head.content_encoding, "identity"))
        return refused_request(415,
                               {err_compressed_body, "compressed request bodies are not accepted"});
    const Route* route = route_of(head);
    if (!route)
        return refused_request(404, {err_no_such_endpoint, "no such endpoint"});
    endpoint_ = route->endpoint;
    // The limit follows the content type, not the endpoint: a urlencoded body sent to upload gets
    // the form limit, and a multipart body sent to prepare gets the larger one.
    body_limit_ = is_urlencoded(head.content_type) ? largest_form_body : largest_request_body;
    // A declared length is checked before any body is read; a chunked body declares none and is
    // bounded only by the running count in take.
    if (const auto length = declared_body_length(head); length && *length > body_limit_)
        return refused_request(413,
                               body_limit_ == largest_form_body ? form_too_large : body_too_large);
    return std::nullopt;
}

std::optional<EndpointReply> EndpointRequest::start_body(const std::string& content_type) {
    // A urlencoded body needs no reader; take appends it to form_body_.
    if (is_urlencoded(content_type))
        return std::nullopt;
    const std::string boundary = multipart_boundary(content_type);
    // An empty boundary means the content type is not multipart.
    if (boundary.empty())
        return refused_request(415, {err_not_a_form, "the body is not a form"});
    MultipartReader::Sink sink;
    // The callbacks capture this, so the reader must not outlive the request; multipart_ owns it.
    sink.part_begins = [this](const MultipartReader::PartHead& part) { return part_begins(part); };
    sink.file_bytes = [this](std::string_view piece) { return slice_bytes(piece); };
    multipart_ = std::make_unique<MultipartReader>(boundary, std::move(sink));
    return std::nullopt;
}

bool EndpointRequest::part_begins(const MultipartReader::PartHead& part) {
    // Plain fields are left for the reader to collect, except a plain part named content on
    // upload; returning true lets reading go on.
    if (!part.is_file && (endpoint_ != Endpoint::upload || part.name != "content"))
        return true;
    // Refuses a file part sent to any endpoint but upload, a file not named content, a plain
    // content part, and a second content file once a writer exists.
    if (endpoint_ != Endpoint::upload || part.name != "content" || !part.is_file || slice_) {
        slice_refusal_ = handlers_.refuse_upload(
            {err_slice_not_file_part, "the slice must be the one file part, named content"});
        return false;
    }
    const FormFields& fields = multipart_->fields();
    // The signed fields and the task and slice ids must come before the file part, because the
    // writer is opened, and the caller checked, before any slice byte is read.
    for (const char* name : {"app_id", "signa", "ts", "task_id", "slice_id"})
        if (fields.count(name) == 0) {
            slice_refusal_ = handlers_.refuse_upload(
                {err_slice_before_fields,
                 std::string("the field ") + name + " must come before the file part content"});
            return false;
        }
    auto start = handlers_.begin_upload(fields);
    slice_refusal_ = std::move(start.refusal);
    slice_ = std::move(start.writer);
    // Returning false stops the reader; slice_refusal_ then holds the handler's refusal.
    return slice_ != nullptr;
}

bool EndpointRequest::slice_bytes(std::string_view piece) {
    const Verdict verdict = slice_->write(piece);
    if (verdict.refused())
        slice_refusal_ = handlers_.refuse_upload(verdict);
    return !verdict.refused();
}

std::optional<EndpointReply> EndpointRequest::take(std::string_view piece) {
    // The count is updated before anything else, so a chunked body is bounded as well.
    body_bytes_ += piece.size();
    if (body_bytes_ > body_limit_)
        return refused_request(413,
                               body_limit_ == largest_form_body ? form_too_large : body_too_large);
    if (!multipart_) {
        form_body_.append(piece);
        return std::nullopt;
    }
    // feed returns false once the reader stops, either because a callback refused, which leaves
    // slice_refusal_ set, or because the body could not be parsed.
    if (multipart_->feed(piece))
        return std::nullopt;
    if (!slice_refusal_.is_null())
        return json_reply(200, slice_refusal_, true);
    return refused_request(400, bad_multipart);
}

EndpointReply EndpointRequest::finish() {
    if (multipart_) {
        // An incomplete multipart body is refused even when all fields arrived.
        if (!multipart_->complete())
            return refused_request(400, bad_multipart);
        // A multipart upload never goes through answer, since its slice was already streamed to
        // the writer.
        if (endpoint_ == Endpoint::upload)
            return finish_upload();
        return answer(multipart_->fields());
    }
    const auto fields = parse_urlencoded(form_body_);
    if (!fields)
        return refused_request(400, {err_bad_request, "the request could not be read"});
    return answer(*fields);
}

EndpointReply EndpointRequest::finish_upload() {
    // An upload with fields but no file part still has its caller and task checked through
    // upload_without_slice.
    if (!slice_)
        return json_reply(200, handlers_.upload_without_slice(multipart_->fields()));
    return json_reply(200, handlers_.finish_upload(*slice_));
}

EndpointReply EndpointRequest::answer(const FormFields& fields) {
    switch (endpoint_) {
    case Endpoint::prepare:
        return json_reply(200, handlers_.prepare(fields));
    case Endpoint::merge:
        return json_reply(200, handlers_.merge(fields));
    case Endpoint::get_progress:
        return json_reply(200, handlers_.get_progress(fields));
    case Endpoint::get_result:
        return json_reply(200, handlers_.get_result(fields));
    case Endpoint::upload:
        // A urlencoded upload cannot carry a file part, so it goes to upload_without_slice.
        return json_reply(200, handlers_.upload_without_slice(fields));
    }
    // Reached only when endpoint_ holds a value outside the enum.
    return refused_request(404, {err_no_such_endpoint, "no such endpoint"});
}

} // namespace ruvasto_service
