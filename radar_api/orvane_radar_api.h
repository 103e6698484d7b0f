#ifndef ORVANE_RADAR_API_H
#define ORVANE_RADAR_API_H
/*
 * The radar API core: reassembles the radars' UDP point-cloud packets into
 * complete frames and switches radars between range modes.
 *
 * Plain C. Nothing here allocates or keeps state beyond the two logging
 * hooks: the caller owns every context, cloud and connection. Functions that
 * can fail return 0 or a Linux errno value:
 *   EPERM   context already assigned to another radar
 *   EAGAIN  receive timeout, no acknowledgement
 *   EBUSY   no context is free for the packet's radar
 *   EINVAL  not connected, invalid position or mode argument
 *   ERANGE  datagram skipped: not a point-cloud packet, another radar's
 *           packet, a frame older than both frames in progress, or a frame
 *           with no points
 *   EPROTO  malformed packet or protocol violation
 *   other   the errno of a failing socket call, or -1 when that errno is 0
 * A context and a connection are used by one thread at a time; set-mode
 * requests use a socket of their own and may run on any thread.
 *
 * Wire format: every field is big-endian; floats are IEEE 754 single
 * precision. A point-cloud packet is a 24-byte header and then the points.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVANE__RADAR_POINT_CLOUD_PORT 7769
#define ORVANE__SET_RADAR_MODE_PORT 7770
#define ORVANE__RADAR_BROADCAST_ADDRESS "255.255.255.255"

#define ORVANE__RADAR_POINT_CLOUD_HEADER_SIZE 24
/* Bytes a point takes in the size rule, for both protocol versions. */
#define ORVANE__RADAR_POINT_SIZE 24
/* Stride of version-1 point records, which carry five floats. */
#define ORVANE__RADAR_POINT_SIZE_V1 20
#define ORVANE__MAX_RADAR_POINTS_PER_UDP_PACKET 60
#define ORVANE__MAX_RADAR_POINTS_PER_UDP_PACKET_V1 73
#define ORVANE__MAX_RADAR_POINTS_PER_CLOUD 65535
/* The largest point-cloud packet the size rule allows: 73 version-1 points. */
#define ORVANE__RADAR_RECEIVE_BUFFER_SIZE \
  (ORVANE__RADAR_POINT_CLOUD_HEADER_SIZE + ORVANE__RADAR_POINT_SIZE * ORVANE__MAX_RADAR_POINTS_PER_UDP_PACKET_V1)
#define ORVANE__SET_RADAR_MODE_PACKET_SIZE 8
#define ORVANE__SET_RADAR_MODE_ACK_PACKET_SIZE 12
#define ORVANE__SET_RADAR_MODE_TIMEOUT_US 250000
#define ORVANE__SET_RADAR_MODE_ATTEMPTS 6
/* Frame-index wrap: a latest index above the first and a new one at or
 * below the second mean the radar's counter started over. */
#define ORVANE__FRAME_INDEX_WRAP_HIGH 4294901760u
#define ORVANE__FRAME_INDEX_WRAP_LOW 65534u
/* Acknowledgement error code asking the requester to send again. */
#define ORVANE__SET_RADAR_MODE_NOT_YET 11

typedef enum orvane_radar_packet_type {
  orvane_radar_point_cloud_packet = 1,
  orvane_set_radar_mode_packet = 2,
  orvane_set_radar_mode_ack_packet = 3
} orvane_radar_packet_type;

typedef enum orvane_radar_position {
  orvane_radar_position_front_center = 0,
  orvane_radar_position_front_left = 1,
  orvane_radar_position_front_right = 2,
  orvane_radar_position_rear_left = 3,
  orvane_radar_position_rear_right = 4,
  /* Refused in point-cloud packets; in a set-mode request, every radar. */
  orvane_radar_position_unknown = 0xFFFF
} orvane_radar_position;

typedef enum orvane_radar_mode {
  orvane_radar_mode_short_range = 0,
  orvane_radar_mode_medium_range = 1,
  orvane_radar_mode_long_range = 2,
  orvane_radar_mode_ultralong_range = 3,
  orvane_radar_mode_unknown = 0xFFFF
} orvane_radar_mode;

typedef struct orvane_radar_point {
  float x, y, z; /* metres */
  float radar_relative_radial_velocity; /* m/s */
  float signal_to_noise_ratio;
  float ground_relative_radial_velocity; /* m/s; NaN from protocol version 1 */
} orvane_radar_point;

/* The decoded 24-byte header of a point-cloud packet. */
typedef struct orvane_radar_point_cloud_packet_header {
  uint16_t packet_type;
  uint16_t protocol_version;
  uint32_t frame_index;
  uint64_t timestamp;
  uint16_t radar_position_id;
  uint16_t num_points_expected;
  uint16_t num_points_in_packet;
  uint16_t radar_mode;
} orvane_radar_point_cloud_packet_header;

/* One frame being assembled; free while num_points_expected is 0. */
typedef struct orvane_radar_point_cloud {
  uint32_t frame_index;
  uint64_t timestamp;
  uint16_t radar_position_id;
  uint16_t num_points_expected;
  uint16_t num_points_received;
  uint16_t radar_mode;
  orvane_radar_point points[ORVANE__MAX_RADAR_POINTS_PER_CLOUD];
} orvane_radar_point_cloud;

struct orvane_radar_point_cloud_api_context;

/* Called for each delivered cloud, complete or not. The cloud is valid only
 * during the call. */
typedef void (*orvane_radar_point_cloud_callback)(const orvane_radar_point_cloud* cloud,
                                                  struct orvane_radar_point_cloud_api_context* context);

/* One radar's reassembly state. About 3 MiB: never put it on a small stack. */
typedef struct orvane_radar_point_cloud_api_context {
  orvane_radar_point_cloud_callback callback;
  void* user_data;
  uint16_t radar_position_id; /* orvane_radar_position_unknown until assigned */
  uint32_t latest_frame_index;
  /* Two, so that the packets of two consecutive frames may interleave. */
  orvane_radar_point_cloud clouds[2];
} orvane_radar_point_cloud_api_context;

typedef struct orvane_radars_connection {
  int socket; /* -1 while closed */
  orvane_radar_point_cloud_api_context* contexts;
  size_t num_contexts;
} orvane_radars_connection;

/* Logging hooks, each taking the message text; NULL restores the default,
 * which writes "[orvane_radar_api_core warning|error] <message>" to standard
 * error. Set them before the library is used from other threads. */
typedef void (*orvane_log_hook)(const char* message);
void orvane_set_on_warning(orvane_log_hook hook);
void orvane_set_on_error(orvane_log_hook hook);

/* Clears the context, stores callback and user data; unassigned. */
void orvane_init_radar_point_cloud_api_context(orvane_radar_point_cloud_callback callback, void* user_data,
                                               orvane_radar_point_cloud_api_context* context);
void orvane_init_radar_point_cloud_api_contexts(orvane_radar_point_cloud_callback callback, void* user_data,
                                                orvane_radar_point_cloud_api_context* contexts, size_t count);
/* 0 when assigned (or already assigned to that id); EINVAL for the unknown
 * position; EPERM when assigned to another id. */
int orvane_radar_point_cloud_api_context_assign(orvane_radar_point_cloud_api_context* context,
                                                uint16_t radar_position_id);

/* Reads the header from the first 24 bytes of `packet`; `size` must be at
 * least that, else EPROTO and nothing is read. */
int orvane_decode_radar_point_cloud_packet_header(const void* packet, size_t size,
                                                  orvane_radar_point_cloud_packet_header* header);
/* 24 + 24 * num_points_in_packet, or 0 (with a warning) when the count is
 * above the version's maximum. */
size_t orvane_radar_point_cloud_packet_size(const orvane_radar_point_cloud_packet_header* header);
/* 0 when `packet` of `size` bytes is a well-formed point-cloud packet, else
 * EPROTO with an error logged. */
int orvane_check_radar_point_cloud_packet(const void* packet, size_t size);

/* The cloud slot for a checked packet, or NULL when the packet belongs to
 * another radar or to a frame older than both in progress. May deliver an
 * evicted unfinished frame first. */
orvane_radar_point_cloud* orvane_get_point_cloud_being_received(orvane_radar_point_cloud_api_context* context,
                                                                const orvane_radar_point_cloud_packet_header* header);
/* Adds a packet that passed orvane_check_radar_point_cloud_packet (so its
 * size matches its header): 0, ERANGE or EPROTO. */
int orvane_handle_radar_point_cloud_packet_checked(orvane_radar_point_cloud_api_context* context,
                                                   const void* packet);
/* The context assigned to the packet's radar, else the first unassigned one,
 * else NULL with an error logged. */
orvane_radar_point_cloud_api_context* orvane_get_radar_point_cloud_api_context_by_position_id(
    orvane_radar_point_cloud_api_context* contexts, size_t count, const orvane_radar_point_cloud_packet_header* header);
/* Handles any datagram: ERANGE (silently) for one that is not a point-cloud
 * packet, EPROTO for a malformed one, EBUSY when no context is free. */
int orvane_handle_possible_radar_point_cloud_packet(orvane_radar_point_cloud_api_context* contexts, size_t count,
                                                    const void* datagram, size_t size);

/* Opens a UDP socket bound to all interfaces on `port` (0: 7769) with a
 * receive timeout (0: none). With `check_connection`, waits for one datagram
 * first. `contexts` may be NULL when count is 0. */
int orvane_open_radars_connection(uint16_t port, uint64_t receive_timeout_ns, int check_connection,
                                  orvane_radar_point_cloud_api_context* contexts, size_t count,
                                  orvane_radars_connection* connection);
int orvane_open_radar_connection(uint16_t port, uint64_t receive_timeout_ns, int check_connection,
                                 orvane_radar_point_cloud_api_context* context, orvane_radars_connection* connection);
/* Receives and handles one datagram; EAGAIN on timeout (not logged). */
int orvane_radar_api_receive_packet(orvane_radars_connection* connection);
/* Handles one datagram received elsewhere: its first `stored` bytes at
 * `datagram`, of a whole `length` (more than `stored` when it was cut, as
 * when it is longer than ORVANE__RADAR_RECEIVE_BUFFER_SIZE). ERANGE for one
 * that is not a point-cloud packet (a longer one is none), EPROTO for a
 * point-cloud packet longer than the size rule allows, else as
 * orvane_handle_possible_radar_point_cloud_packet. */
int orvane_radar_api_handle_datagram(orvane_radar_point_cloud_api_context* contexts, size_t count,
                                     const void* datagram, size_t stored, size_t length);
int orvane_close_radars_connection(orvane_radars_connection* connection);
int orvane_socket_close(int socket);

/* Asks the radar at `radar_position_id` (unknown: every radar) to switch to
 * `mode` and waits for its acknowledgement, trying up to six times. `port` 0
 * means 7770; `address` NULL means the broadcast address. */
int orvane_set_radar_mode(uint16_t radar_position_id, uint16_t mode, uint16_t port, const char* address);

#ifdef __cplusplus
}
#endif

#endif
