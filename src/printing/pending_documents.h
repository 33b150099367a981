// The HTML documents waiting to print, kept in memory by document id from
// the moment print_document_html takes one until its print ends, and served
// to the print surface by the "brevol-doc" scheme. One map per process.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "printing/breakable_lock.h"

namespace brevol::printing {

class PendingDocuments {
 public:
  // False when the map was left broken; an older entry under id is replaced.
  bool store(const std::string& id, const std::string& html);
  // A copy of the document; the entry stays, so a reload finds it again.
  std::optional<std::string> read(const std::string& id);
  void forget(const std::string& id);
  // The print surface of id finished loading its page.
  void mark_loaded(const std::string& id);
  bool loaded(const std::string& id);

 private:
  struct Entry {
    std::string html;
    bool loaded = false;
  };
  BreakableLock<std::map<std::string, Entry, std::less<>>> entries_;
};

PendingDocuments& pending_documents();

std::optional<std::string> read_pending_document(const std::string& id);
void forget_pending_document(const std::string& id);

}  // namespace brevol::printing
