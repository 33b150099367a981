#include "printing/document_scheme.h"

#include <string_view>

#include "printing/pending_documents.h"

namespace brevol::printing {

namespace {

// The path exactly as written in the URI: the id is compared undecoded.
std::string_view raw_path(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return "/";
  rest = rest.substr(path_start);
  return rest.substr(0, rest.find_first_of("?#"));
}

// Whatever the document refers to must be inside it: a remote image, style
// or font would be fetched behind the till's back and could change what is
// printed. Inline scripts and styles still run, with no way to the host,
// and no form of the document is sent anywhere.
constexpr char document_policy[] =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline' data:; "
    "img-src data: blob:; font-src data:; media-src data:; form-action 'none'";

}  // namespace

shell::SchemeResponse answer_document_request(shell::App&, const shell::SchemeRequest& request) {
  std::string_view id = raw_path(request.uri);
  id.remove_prefix(std::min(id.find_first_not_of('/'), id.size()));
  auto html = read_pending_document(std::string(id));
  shell::SchemeResponse response;
  if (!html) {
    response.status = 404;
    return response;
  }
  response.mime_type = "text/html";
  response.body = std::move(*html);
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", document_policy}};
  return response;
}

void note_print_surface_load(shell::App&, const std::string& window, const std::string&, shell::PageLoad kind) {
  if (kind == shell::PageLoad::finished && window.starts_with(print_surface_prefix))
    pending_documents().mark_loaded(window);
}

}  // namespace brevol::printing
