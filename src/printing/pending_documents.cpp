/*
 * Holds every pending document in one map behind a BreakableLock, and each method keeps the lock
 * until it returns, so read copies the html before the lock is released. Once the lock reports the
 * map broken, store answers false, read none and loaded false, while forget and mark_loaded do
 * nothing. pending_documents gives the single process-wide instance, which both free functions
 * use.
 */
#include "printing/pending_documents.h"

namespace brevol::printing {

bool PendingDocuments::store(const std::string& id, const std::string& html) {
  auto entries = entries_.lock();
  if (!entries) return false;
  (**entries)[id] = Entry{html};
  return true;
}

std::optional<std::string> PendingDocuments::read(const std::string& id) {
  auto entries = entries_.lock();
  if (!entries) return std::nullopt;
  auto found = (*entries)->find(id);
  if (found == (*entries)->end()) return std::nullopt;
  return found->second.html;
}

void PendingDocuments::forget(const std::string& id) {
  if (auto entries = entries_.lock()) (*entries)->erase(id);
}

void PendingDocuments::mark_loaded(const std::string& id) {
  auto entries = entries_.lock();
  if (!entries) return;
  // An id that was never stored, or was already forgotten, is ignored, so the flag cannot be set
  // before store.
  auto found = (*entries)->find(id);
  if (found != (*entries)->end()) found->second.loaded = true;
}

bool PendingDocuments::loaded(const std::string& id) {
  auto entries = entries_.lock();
  if (!entries) return false;
  auto found = (*entries)->find(id);
  return found != (*entries)->end() && found->second.loaded;
}

PendingDocuments& pending_documents() {
  static PendingDocuments documents;
  return documents;
}

std::optional<std::string> read_pending_document(const std::string& id) { return pending_documents().read(id); }

void forget_pending_document(const std::string& id) { pending_documents().forget(id); }

}  // namespace brevol::printing
