#pragma once
// Records messages into MCAP files on a thread of its own, behind a bounded
// queue: a slow disk never slows the caller. Messages the queue refuses are
// counted and reported through a rate-limited record. A write error (a full
// disk, say) stops the recording with one error record: the file so far is
// finished if it can be, and otherwise left readable up to its last chunk;
// a file that got no message is removed, and its name taken again. record()
// then only counts what it is given, reported with the stop's reason. A
// recording into a regular file resumes, in a new numbered file, once
// writing succeeds again, tried at most once every retry_interval.
//
// No existing file is ever truncated. With a split size or span, the
// recording is a series of files numbered after the highest number of its
// name that the folder holds ("drive.mcap" gives "drive-0001.mcap",
// "drive-0002.mcap", ...; after a restart the numbers go on), each complete
// in itself with the same schema, channels and metadata. Without a split
// the file has the name given, or, when a file of that name exists, the next
// numbered name, told in one record.
//
// A video stream's frames depend on the ones before them since their
// keyframe. A channel's delta frames are not recorded after one of its
// frames was refused, nor at the start of a file (a split, a resumed
// recording), until its next keyframe: each file's video starts at a
// keyframe and decodes whole. Those skipped are counted and told in a
// rate-limited record, and keyframe_wanted asks for the next one.

#include "recording/mcap_writer.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::recording {

struct recorder_settings {
  std::string path;                      // FILE.mcap
  std::uint64_t split_bytes = 0;         // 0: no split by size
  std::chrono::seconds split_span{0};    // 0: no split by time
  std::string schema_name;               // every channel's schema
  std::string schema_encoding;
  std::vector<std::uint8_t> schema;      // its bytes (a binary FlatBuffers schema, say)
  std::string message_encoding;
  std::vector<std::string> topics;       // the channels, in order: channel i is topics[i]
  // When given, channel i's own schema instead (one per topic; schemas of
  // the same name are written once).
  struct topic_schema {
    std::string name, encoding;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<topic_schema> topic_schemas;
  std::string metadata_name;             // written into every file
  mcap_writer::string_map metadata;
  // More Metadata records for every file: name and map.
  std::vector<std::pair<std::string, mcap_writer::string_map>> more_metadata;
  // The recording's folder kept under `keep_bytes` (0: no bound) and its
  // own split files to at most `keep_files` (0: no bound) by removing its
  // oldest finished split files as each new one starts, keeping room for
  // one more half as large again as the last; no other file is removed.
  std::uint64_t keep_bytes = 0;
  std::size_t keep_files = 0;
  // Recording stops cleanly (the file finished) when the disk's free space
  // falls below this (0: never), and resumes in a new file once it is back.
  std::uint64_t min_free_bytes = 0;
  // One file only (a snapshot): a first file that cannot be made or written
  // is thrown from the constructor, and after a write error the file is
  // left as it is (partial: readable up to its last whole chunk, without a
  // footer) and nothing more is recorded.
  bool single_file = false;
  std::size_t max_queued_messages = 4096;
  std::size_t max_queued_bytes = 256u * 1024 * 1024;
  // Called when channel `channel` waits for a keyframe, from the caller's
  // thread or the writer's, at most once per frame skipped: it must only
  // note the ask (no I/O, no lock of the callers' own).
  std::function<void(std::size_t channel)> keyframe_wanted;
  // What opens every file (each split file, each snapshot): called on the
  // writer's thread before a file's first message, with a log time of
  // opening_lead before that message's, it gives the messages written
  // first, at that time, on their channels (the calibration's transforms,
  // say, so that each file is whole). It must only make the messages (no
  // I/O, no lock of the callers' own).
  std::function<std::vector<std::pair<std::size_t, std::string>>(std::uint64_t log_time)> opening;
  // Messages are stamped by the threads that make them (a conversion may
  // take a while) and may come here that much out of order: the opening
  // leads a file's first message by this much, so that it comes before
  // every message of the file.
  std::chrono::nanoseconds opening_lead = std::chrono::seconds(1);
};

// What a recorded message is to a video decoder: a whole message, a
// keyframe a decoder can start at, or a delta frame that needs the frames
// before it.
enum class recorded_frame : std::uint8_t { whole, key, delta };

// Parses a split as "600s", "10m", "2h" (a span) or "500MB", "2GB" (a size,
// in powers of 1000; KiB, MiB and GiB are powers of 1024). Throws
// std::invalid_argument for anything else, or for zero.
void parse_split(const std::string& text, recorder_settings& settings);
// Parses a size as parse_split does ("500MB", "2GiB", "1000"), for the
// option `option`, named in the error.
std::uint64_t parse_size(const std::string& text, const std::string& option);

// One message to record, with the times it is stamped with (ns) and what
// keeps its bytes alive.
struct recorded_message {
  std::size_t channel;
  std::uint64_t log_time, publish_time;
  std::shared_ptr<const void> owner;
  const std::uint8_t* data;
  std::size_t size;
  recorded_frame frame = recorded_frame::whole;
};

class recorder {
 public:
  static constexpr std::chrono::seconds retry_interval{5};

  // Opens the first file; throws std::filesystem::filesystem_error when it
  // cannot be made. A file made but not written (a full disk) is the error
  // record of a stopped recording, as later write errors are; with
  // single_file it is thrown (std::system_error) instead.
  explicit recorder(recorder_settings settings);
  // finish(), if not done yet.
  ~recorder();
  recorder(const recorder&) = delete;
  recorder& operator=(const recorder&) = delete;

  // Queues one message of channel `channel` (an index into the topics),
  // stamped with `log_time` and `publish_time` (ns). `data` and `size` are
  // bytes that `owner` keeps alive; `frame` says what they are to a video
  // decoder. Never blocks on the disk and writes no log record: false when
  // the queue is full, the recording has stopped, or a delta frame waits
  // for its keyframe (the writer thread reports the counts). Callable from
  // any thread.
  bool record(std::size_t channel, std::uint64_t log_time, std::uint64_t publish_time,
              std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size,
              recorded_frame frame = recorded_frame::whole);

  // A Metadata record for the file being written, and for every later one
  // of a split recording; written by the writer thread after what is
  // already queued. Callable from any thread.
  void add_metadata(std::string name, mcap_writer::string_map entries);

  // Writes what is queued, closes the file and joins the thread; from then
  // on failed() and stop_reason() are final. Idempotent; not to be called
  // together with record().
  void finish();

  std::uint64_t messages_written() const;
  // True while the recording is stopped by an error (or was when it
  // ended); stop_reason() then says why.
  bool failed() const;
  std::string stop_reason() const;
  // The file being written, or last written.
  std::string current_file() const;

 private:
  using item = recorded_message;

  void run();
  // Opens the next file (numbered when split or resumed, or when the name
  // given is taken); a file it could not make whole is removed. Throws what
  // the writer throws.
  void open_next();
  // Writes the metadata that add_metadata queued.
  void write_metadata(const std::vector<std::pair<std::string, mcap_writer::string_map>>& records);
  // Writes `m` into the file, opening the next one when the split says;
  // false for a delta frame skipped as its channel waits for a keyframe.
  bool write(const item& m);
  // Tells how many video frames were skipped to reach a keyframe, if more
  // than last told.
  void report_skipped_frames();
  // After a write error: finishes the file if the disk lets it (not a
  // single file's), and removes it when it got no message.
  void abandon_file();
  // Stops the recording after `e`: one error record, and a retry later.
  void stop_after(const std::exception& e);
  // Tells how many messages were not recorded while stopped, if more than
  // last told.
  void report_stopped_refusals();
  // Removes the oldest finished split files past the bounds.
  void keep_within_bounds(std::uint64_t next_file_bytes);
  // True when the disk has less free space than the floor.
  bool short_of_space() const;

  const recorder_settings settings_;
  // Only the writer thread touches these after construction.
  std::unique_ptr<mcap_writer> writer_;
  std::vector<std::uint16_t> channel_ids_;
  // The channels whose file so far has no keyframe of theirs.
  std::vector<bool> file_awaits_keyframe_;
  bool file_opening_due_ = false;  // the file's opening messages are not written yet
  std::uint64_t reported_skipped_ = 0;
  std::chrono::steady_clock::time_point file_started_;
  // The number the next numbered file takes, and whether the next file
  // takes the name given instead (a recording not split, not yet begun).
  unsigned next_number_ = 1;
  bool plain_next_ = false;
  // Metadata added while recording, written into every later file too.
  std::vector<std::pair<std::string, mcap_writer::string_map>> late_metadata_;
  // Whether a stopped recording is tried again (its path is a regular
  // file's), and when next.
  bool resumable_ = false;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::steady_clock::time_point space_checked_{};
  std::uint64_t reported_refused_ = 0, reported_stopped_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<item> queue_;
  std::vector<std::pair<std::string, mcap_writer::string_map>> metadata_queue_;
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  std::string stop_reason_, current_file_;
  // Refused as the queue was full, and as the recording was stopped.
  std::uint64_t written_ = 0, refused_ = 0, refused_stopped_ = 0;
  // The channels that lost a frame and wait for their next keyframe, and
  // the delta frames skipped so far (here and in the file).
  std::vector<bool> queue_awaits_keyframe_;
  std::uint64_t skipped_frames_ = 0;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace orvane::recording
