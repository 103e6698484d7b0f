#include "ws/outbox.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvane::ws {

outbox::waiting_message outbox::lane::pop() {
  auto taken = std::move(ring[head]);
  ring[head] = {};
  head = (head + 1) % ring.size();
  --size;
  bytes -= taken.message.size();
  return taken;
}

outbox::lane& outbox::lane_of(stream_id stream) {
  for (auto& l : lanes_) {
    if (l.stream == stream) return l;
  }
  lanes_.emplace_back().stream = stream;
  return lanes_.back();
}

void outbox::supersede_oldest(lane& l, clock::time_point now, pushed& result) {
  const bool video = l.front().message.video() != video_frame::none;
  waiting_bytes_ -= l.pop().message.size();
  --waiting_messages_;
  ++l.superseded;
  if (!video) return;
  // The delta frames after it cannot be decoded without it.
  while (l.size > 0 && l.front().message.video() == video_frame::delta) {
    waiting_bytes_ -= l.pop().message.size();
    --waiting_messages_;
    ++l.skipped_for_keyframe;
  }
  if (l.size == 0) await_keyframe(l, now, result);
}

void outbox::supersede_all(lane& l) {
  while (l.size > 0) {
    waiting_bytes_ -= l.pop().message.size();
    --waiting_messages_;
    ++l.superseded;
  }
}

void outbox::await_keyframe(lane& l, clock::time_point now, pushed& result) {
  l.awaiting_key = true;
  if (l.key_asked != clock::time_point{} && now - l.key_asked < keyframe_ask_interval) return;
  l.key_asked = now;
  ++l.keyframes_asked;
  result.want_keyframe = true;
}

std::size_t outbox::trim_waiting_bytes(std::size_t limit, clock::time_point now, pushed& result) {
  std::size_t superseded = 0;
  while (waiting_bytes_ > limit) {
    lane* largest = nullptr;
    for (auto& l : lanes_) {
      if (l.size > 1 && (!largest || l.bytes > largest->bytes)) largest = &l;
    }
    // Every stream is down to its newest message: those all stay.
    if (!largest) break;
    supersede_oldest(*largest, now, result);
    ++superseded;
  }
  return superseded;
}

void outbox::byte_rate::add(std::size_t size, clock::time_point now) {
  if (start == clock::time_point{}) start = now;
  bytes += size;
  const auto elapsed = now - start;
  if (elapsed < std::chrono::seconds(1)) return;
  per_second = static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count();
  bytes = 0;
  start = now;
}

void outbox::choose_layer(lane& l, bool held_back, clock::time_point now) {
  const auto& full_rate = l.layer_rates[0].per_second;
  const auto& current_rate = l.layer_rates[l.layer == video_layer::full ? 0 : 1].per_second;
  const bool lost = l.skipped_for_keyframe > l.skipped_seen;
  l.skipped_seen = l.skipped_for_keyframe;
  if (l.layer == video_layer::full) {
    const bool short_of_link =
        held_back && drain_rate_ > 0 && offered_.per_second > 0 && drain_rate_ < offered_.per_second;
    const auto hold = l.layer_switches == 0 ? first_layer_hold : min_layer_hold;
    if (l.target == video_layer::full && (lost || short_of_link) && now - l.moved >= hold)
      l.target = video_layer::low;
    return;
  }
  // Up only while nothing is lost, and what the client would be offered
  // with the full layer fits its link with a quarter to spare.
  const double with_full = offered_.per_second - current_rate + full_rate;
  const double carries = link_rate_ > 0 ? std::min(drain_rate_, link_rate_) : drain_rate_;
  const bool carried = carries > 0 && full_rate > 0 && carries >= 1.25 * with_full;
  if (lost || !carried) {
    l.target = video_layer::low;
  } else if (now - l.moved >= std::max<clock::duration>(l.up_hold, min_layer_hold)) {
    l.target = video_layer::full;
  }
}

bool outbox::take_layer(lane& l, const shared_message& frame, bool link_limited, clock::time_point now,
                        pushed& result) {
  const auto layer = frame.layer();
  l.layer_rates[layer == video_layer::full ? 0 : 1].add(frame.size(), now);
  if (l.layer == video_layer::only) {
    // The first frame: the layer the link is known to carry.
    l.layer = l.target = link_limited && drain_rate_ > 0 ? video_layer::low : video_layer::full;
    l.moved = now;
  }
  choose_layer(l, link_limited, now);
  if (layer == l.layer) return true;
  if (layer != l.target) return false;
  if (frame.video() != video_frame::key) {
    // Waiting for the new layer's keyframe: ask for one, as a lane that
    // lost a frame does.
    if (l.key_asked == clock::time_point{} || now - l.key_asked >= keyframe_ask_interval) {
      l.key_asked = now;
      ++l.keyframes_asked;
      result.want_keyframe = true;
    }
    return false;
  }
  // What waits of the layer left no longer needs to go.
  result.superseded += l.size;
  supersede_all(l);
  if (layer == video_layer::low) {
    if (l.moved_up != clock::time_point{} && now - l.moved_up < failed_up_within)
      l.up_hold = std::min<clock::duration>(l.up_hold * 2, max_up_hold);
  } else {
    l.moved_up = now;
  }
  l.layer = layer;
  l.moved = now;
  ++l.layer_switches;
  return true;
}

outbox::pushed outbox::push(shared_message message, clock::time_point now) {
  pushed result;
  const auto stream = message.stream();
  const auto size = message.size();
  const auto video = message.video();
  std::lock_guard lock(mutex_);
  if (writing_ && waiting_messages_ > 0 && now - progress_ > stalled_limit && !stalled_said_ && attached_) {
    stalled_said_ = true;
    result.stalled = true;
  }
  // The link holds the messages back when what waits would take it more
  // than slow_link_backlog to carry; before its rate is known, when they
  // have waited without a break for slow_link_after.
  if (backlog_since_ == clock::time_point{}) backlog_since_ = now;
  const bool link_limited =
      !attached_ || now - backlog_since_ > slow_link_after ||
      (drain_rate_ > 0 && static_cast<double>(waiting_bytes_ + size) >
                              drain_rate_ * std::chrono::duration<double>(slow_link_backlog).count());
  if (stream == no_stream) {
    if (replies_.size() >= max_waiting_replies) throw std::overflow_error("The send queue is full");
    replies_.push_back({std::move(message), next_order_++, now});
  } else {
    auto& l = lane_of(stream);
    if (message.layer() != video_layer::only) {
      // A full layer kept for a while is the link's again.
      if (l.layer == video_layer::full && now - l.moved >= 3 * failed_up_within) l.up_hold = first_up_hold;
      if (!take_layer(l, message, link_limited, now, result)) return result;
    }
    offered_.add(size, now);
    const auto most = link_limited ? max_waiting_per_stream : max_burst_per_stream;
    const auto most_bytes = link_limited ? max_waiting_bytes_per_stream : max_burst_bytes;
    const bool over = l.size >= most || (l.size > 0 && l.bytes + size > most_bytes);
    if (video == video_frame::key) {
      // A decoder starts again here: what waits before it may all go.
      l.awaiting_key = false;
      if (over) {
        result.superseded += l.size;
        supersede_all(l);
      }
    } else if (video == video_frame::delta) {
      if (l.awaiting_key || over) {
        // Undecodable after a gap, or no room without breaking what waits:
        // this frame goes, and the ones after it up to a keyframe.
        ++l.skipped_for_keyframe;
        await_keyframe(l, now, result);
        return result;
      }
    } else {
      while (l.size >= most || (l.size > 0 && l.bytes + size > most_bytes)) {
        // The oldest goes; the newest always waits.
        supersede_oldest(l, now, result);
        ++result.superseded;
      }
    }
    l.ring[(l.head + l.size++) % l.ring.size()] = {std::move(message), next_order_++, now};
    l.bytes += size;
  }
  ++waiting_messages_;
  waiting_bytes_ += size;
  result.superseded += trim_waiting_bytes(link_limited ? max_waiting_bytes : max_burst_bytes, now, result);
  // A write under way picks the new message up when it completes.
  if (!writing_ && attached_) {
    writing_ = true;
    progress_ = now;
    result.wake_writer = true;
  }
  return result;
}

void outbox::attach(clock::time_point now) {
  std::lock_guard lock(mutex_);
  attached_ = true;
  window_start_ = now;
}

void outbox::detach() {
  std::lock_guard lock(mutex_);
  attached_ = false;
}

bool outbox::claim_writer(clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (writing_) return false;
  writing_ = true;
  progress_ = now;
  return true;
}

void outbox::release_writer() {
  std::lock_guard lock(mutex_);
  writing_ = false;
}

bool outbox::release_if_caught_up() {
  std::lock_guard lock(mutex_);
  if (waiting_messages_ > 0) return false;
  caught_up();
  return true;
}

void outbox::caught_up() {
  // Whatever the link is, it kept up so far.
  writing_ = false;
  backlog_since_ = {};
}

bool outbox::take_next(shared_message& next) {
  bool found = !replies_.empty();
  std::uint64_t oldest = found ? replies_.front().order : 0;
  lane* from = nullptr;
  for (auto& l : lanes_) {
    if (l.size > 0 && (!found || l.front().order < oldest)) {
      found = true;
      oldest = l.front().order;
      from = &l;
    }
  }
  if (!found) return false;
  if (from) {
    next = from->pop().message;
  } else {
    next = std::move(replies_.front().message);
    replies_.pop_front();
  }
  --waiting_messages_;
  waiting_bytes_ -= next.size();
  return true;
}

bool outbox::gather(bool closing, bool control) {
  std::lock_guard lock(mutex_);
  const auto bound = std::min(static_cast<double>(max_gather_bytes),
                              bytes_per_second_ * std::chrono::duration<double>(max_gather_time).count());
  std::size_t bytes = 0;
  shared_message next;
  while (!closing && (bytes == 0 || static_cast<double>(bytes) < bound) && in_flight_.size() < max_gather_messages &&
         take_next(next)) {
    bytes += next.size();
    in_flight_.push_back(std::move(next));
  }
  if (in_flight_.empty() && !control) {
    caught_up();
    return false;
  }
  return true;
}

void outbox::waited(clock::duration how_long) {
  std::lock_guard lock(mutex_);
  drain_time_ += how_long;
}

void outbox::measure_drain(clock::time_point started, clock::time_point now, std::size_t bytes) {
  drain_time_ += now - started;
  drain_bytes_ += bytes;
  if (drain_window_start_ == clock::time_point{}) drain_window_start_ = now;
  if (drain_time_ < drain_measure && now - drain_window_start_ < std::chrono::seconds(1)) return;
  // A link that took everything at once drains faster than anything measurable.
  const double seconds = std::max(std::chrono::duration<double>(drain_time_).count(), 1e-6);
  const double rate = static_cast<double>(drain_bytes_) / seconds;
  drain_rate_ = drain_rate_ > 0 ? (drain_rate_ + rate) / 2 : rate;
  drain_bytes_ = 0;
  drain_time_ = {};
  drain_window_start_ = now;
}

std::size_t outbox::written(bool failed, clock::time_point started, clock::time_point now) {
  std::vector<shared_message> done;
  std::size_t frame_bytes = 0;
  {
    std::lock_guard lock(mutex_);
    done.swap(in_flight_);
    for (const auto& m : done) {
      const auto size = m.size();
      frame_bytes += size + m.header_size() + m.prefix_size();
      if (failed) continue;
      if (m.stream() != no_stream) ++lane_of(m.stream()).sent;
      bytes_sent_ += size;
      window_bytes_ += size;
    }
    if (!failed) measure_drain(started, now, frame_bytes);
    const auto window = now - window_start_;
    if (!failed && window >= std::chrono::seconds(1)) {
      bytes_per_second_ = static_cast<double>(window_bytes_) / std::chrono::duration<double>(window).count();
      window_bytes_ = 0;
      window_start_ = now;
    }
    progress_ = now;
    if (failed) writing_ = false;
  }
  // The messages are let go here, with no lock held; the vector's room is kept.
  done.clear();
  std::lock_guard lock(mutex_);
  if (in_flight_.empty()) in_flight_.swap(done);
  return frame_bytes;
}

void outbox::delivered(std::uint64_t bytes_acked, clock::duration busy, clock::time_point now) {
  // Below this a second's count is too small to tell the link's rate.
  constexpr std::uint64_t least_bytes = 64 * 1024;
  // The kernel counts busy time in ticks of up to 4 ms.
  constexpr auto least_busy = std::chrono::milliseconds(4);
  std::lock_guard lock(mutex_);
  if (delivery_from_ == clock::time_point{} || bytes_acked < acked_from_ || busy < busy_from_) {
    acked_from_ = bytes_acked;
    busy_from_ = busy;
    delivery_from_ = now;
    return;
  }
  if (now - delivery_from_ < std::chrono::seconds(1)) return;
  const auto bytes = bytes_acked - acked_from_;
  if (bytes >= least_bytes) {
    const auto busy_for = std::max<clock::duration>(busy - busy_from_, least_busy);
    const double rate = static_cast<double>(bytes) / std::chrono::duration<double>(busy_for).count();
    link_rate_ = link_rate_ > 0 ? (link_rate_ + rate) / 2 : rate;
  }
  acked_from_ = bytes_acked;
  busy_from_ = busy;
  delivery_from_ = now;
}

std::size_t outbox::queued_messages() {
  std::lock_guard lock(mutex_);
  return waiting_messages_ + in_flight_.size();
}

shared_message outbox::take_unsent() {
  std::lock_guard lock(mutex_);
  shared_message next;
  if (!writing_) take_next(next);
  return next;
}

link_figures outbox::figures(clock::time_point now) {
  link_figures result;
  std::vector<std::pair<stream_id, link_figures::stream>> streams;
  {
    std::lock_guard lock(mutex_);
    result.bytes_sent = bytes_sent_;
    // A window long past shows what it held over all the time since.
    const double window = std::chrono::duration<double>(now - window_start_).count();
    result.bytes_per_second = window > 2.0 ? static_cast<double>(window_bytes_) / window : bytes_per_second_;
    result.link_bytes_per_second = link_rate_;
    for (const auto& l : lanes_) {
      link_figures::stream s;
      s.sent = l.sent;
      s.superseded = l.superseded;
      s.waiting = l.size;
      s.writing = std::any_of(in_flight_.begin(), in_flight_.end(),
                              [&](const shared_message& m) { return m.stream() == l.stream; });
      if (l.size > 0) s.oldest_waiting_seconds = std::chrono::duration<double>(now - l.ring[l.head].queued).count();
      s.skipped_for_keyframe = l.skipped_for_keyframe;
      s.keyframes_asked = l.keyframes_asked;
      s.layer = l.layer;
      s.layer_switches = l.layer_switches;
      streams.emplace_back(l.stream, s);
    }
  }
  // Names are looked up with no lock of ours held.
  for (auto& [id, s] : streams) {
    s.name = stream_name(id);
    result.streams.push_back(std::move(s));
  }
  return result;
}

}  // namespace orvane::ws
