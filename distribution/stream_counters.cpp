/*
 * These functions keep the parts of a stream's figures that need more than one atomic add:
 * per-form totals, refusals by reason, and the registry that hands out counters by kind and index.
 * Refusals stay lock-free by claiming slots in a fixed array, while forms and registry entries
 * live in vectors, each behind a mutex. Readers get copies, so they hold no lock while they use
 * the figures.
 */
#include "distribution/stream_counters.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orvane::gui::backend {

void stream_counters::form_made(const std::string& form, std::size_t bytes) {
  std::lock_guard lock(forms_mutex_);
  auto it = std::find_if(forms_.begin(), forms_.end(), [&](const form_figures& f) { return f.form == form; });
  if (it == forms_.end()) {
    // Once max_forms entries exist, a new form adds nothing and the iterator falls on the last
    // entry, so a ninth form counts under the eighth's name.
    if (forms_.size() < max_forms) forms_.push_back({form});
    it = forms_.end() - 1;
  }
  ++it->made;
  it->bytes += bytes;
}

std::vector<stream_counters::form_figures> stream_counters::forms() const {
  std::lock_guard lock(forms_mutex_);
  return forms_;
}

void stream_counters::refused(const char* reason, std::uint64_t count) {
  for (std::size_t i = 0; i < max_reasons; ++i) {
    // A failed exchange below loads the winner's reason into `held`, so the comparison that
    // follows works for either outcome.
    const char* held = reasons_[i].load(std::memory_order_acquire);
    if (!held) {
      // Claim the free slot; another thread may have claimed it first, with
      // this reason or another.
      if (reasons_[i].compare_exchange_strong(held, reason, std::memory_order_acq_rel)) held = reason;
    }
    if (held == reason || std::strcmp(held, reason) == 0 || i + 1 == max_reasons) {
      refused_[i].fetch_add(count, std::memory_order_relaxed);
      return;
    }
  }
}

double stream_counters::seconds_since_last_message() const {
  const auto last = last_message_ns_.load(std::memory_order_relaxed);
  // Zero stands for no message yet.
  if (last == 0) return -1;
  return static_cast<double>(now_ns() - last) / 1e9;
}

std::vector<stream_counters::refusal> stream_counters::refusals() const {
  std::vector<refusal> all;
  for (std::size_t i = 0; i < max_reasons; ++i) {
    const char* reason = reasons_[i].load(std::memory_order_acquire);
    // Slots are claimed from the front and never freed, so the first empty one ends the list.
    if (!reason) break;
    all.push_back({reason, refused_[i].load(std::memory_order_relaxed)});
  }
  return all;
}

std::shared_ptr<stream_counters> stream_registry::counters(const std::string& kind, unsigned index) {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.kind == kind && e.index == index) return e.counters;
  entries_.push_back({kind, index, std::make_shared<stream_counters>(kind + "/" + std::to_string(index))});
  return entries_.back().counters;
}

std::shared_ptr<stream_counters> stream_registry::find(const std::string& kind, unsigned index) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.kind == kind && e.index == index) return e.counters;
  return nullptr;
}

std::vector<stream_registry::entry> stream_registry::streams() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace orvane::gui::backend
