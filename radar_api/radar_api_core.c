/*
 * Receives radar point clouds over UDP, rebuilds frames from their packets and hands them to a
 * callback; it can also ask a radar to change its mode. A received datagram passes the size and
 * header checks, is matched to a context by radar position, and has its points copied into one of
 * the context's two frame slots. A slot is handed over when its frame is complete or when a newer
 * frame completes or needs the room. Contexts belong to the caller, who must initialise them
 * first. Apart from the two log hooks, no state is kept here between calls.
 */
#define _GNU_SOURCE
#include "radar_api/orvane_radar_api.h"
#include "impl/wire.h"  /* private to this folder */

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* ---- logging ---- */

static _Atomic(orvane_log_hook) on_warning_hook;
static _Atomic(orvane_log_hook) on_error_hook;

void orvane_set_on_warning(orvane_log_hook hook) { atomic_store(&on_warning_hook, hook); }
void orvane_set_on_error(orvane_log_hook hook) { atomic_store(&on_error_hook, hook); }

static void log_to(_Atomic(orvane_log_hook)* hook, const char* severity, const char* message) {
  /* The hook is loaded once into a local, so the pointer tested is the pointer called even if
     another thread stores NULL in between. */
  const orvane_log_hook set = atomic_load(hook);
  if (set)
    set(message);
  else
    fprintf(stderr, "[orvane_radar_api_core %s] %s\n", severity, message);
}

static void log_warning(const char* message) { log_to(&on_warning_hook, "warning", message); }
static void log_error(const char* message) { log_to(&on_error_hook, "error", message); }

/* The errno of a failed call, never 0. */
static int failure_code(void) { return errno != 0 ? errno : -1; }

/* ---- contexts ---- */

static void clear_cloud(orvane_radar_point_cloud* cloud) {
  /* The points past num_points_received are never read, so only the header
   * is cleared: a context is 3 MiB. */
  cloud->frame_index = 0;
  cloud->timestamp = 0;
  cloud->radar_position_id = 0;
  cloud->num_points_expected = 0;
  cloud->num_points_received = 0;
  cloud->radar_mode = 0;
}

/* Drops half-received frames without delivering them and undoes the binding to a radar position.
   The callback and user_data stay, because the frame index wrap handling calls this in the middle
   of reception. */
static void reset_context(orvane_radar_point_cloud_api_context* context) {
  context->radar_position_id = orvane_radar_position_unknown;
  context->latest_frame_index = 0;
  clear_cloud(&context->clouds[0]);
  clear_cloud(&context->clouds[1]);
}

void orvane_init_radar_point_cloud_api_context(orvane_radar_point_cloud_callback callback, void* user_data,
                                               orvane_radar_point_cloud_api_context* context) {
  context->callback = callback;
  context->user_data = user_data;
  reset_context(context);
}

void orvane_init_radar_point_cloud_api_contexts(orvane_radar_point_cloud_callback callback, void* user_data,
                                                orvane_radar_point_cloud_api_context* contexts, size_t count) {
  for (size_t i = 0; i < count; ++i) orvane_init_radar_point_cloud_api_context(callback, user_data, &contexts[i]);
}

/* Binds a context to one radar position. Repeating the same position changes nothing and returns
   0, while a different one gives EPERM until reset_context has released the binding. The unknown
   position is refused because it is the mark of an unbound context. */
int orvane_radar_point_cloud_api_context_assign(orvane_radar_point_cloud_api_context* context,
                                                uint16_t radar_position_id) {
  if (radar_position_id == orvane_radar_position_unknown) {
    log_error("orvane_radar_point_cloud_api_context_assign: can't assign to orvane_radar_position_unknown");
    return EINVAL;
  }
  if (context->radar_position_id == radar_position_id) return 0;
  if (context->radar_position_id != orvane_radar_position_unknown) {
    log_error("orvane_radar_point_cloud_api_context_assign: already assigned");
    return EPERM;
  }
  context->radar_position_id = radar_position_id;
  return 0;
}

/* ---- packets ---- */

int orvane_decode_radar_point_cloud_packet_header(const void* packet, size_t size,
                                                  orvane_radar_point_cloud_packet_header* header) {
  if (size < ORVANE__RADAR_POINT_CLOUD_HEADER_SIZE) return EPROTO;
  const uint8_t* p = packet;
  header->packet_type = orvane_read_be16(p);
  header->protocol_version = orvane_read_be16(p + 2);
  header->frame_index = orvane_read_be32(p + 4);
  header->timestamp = orvane_read_be64(p + 8);
  header->radar_position_id = orvane_read_be16(p + 16);
  header->num_points_expected = orvane_read_be16(p + 18);
  header->num_points_in_packet = orvane_read_be16(p + 20);
  header->radar_mode = orvane_read_be16(p + 22);
  return 0;
}

/* Returns 0 for a point count above the limit of the packet's version. An accepted count gives at
   least the header size, so 0 can't be mistaken for a length, but callers have to test for it. */
size_t orvane_radar_point_cloud_packet_size(const orvane_radar_point_cloud_packet_header* header) {
  if (header->protocol_version == 1) {
    if (header->num_points_in_packet > ORVANE__MAX_RADAR_POINTS_PER_UDP_PACKET_V1) {
      log_warning("orvane_radar_point_cloud_packet_size: num_points_in_packet exceeds maximum allowed points for version 1 "
           "of the protocol!");
      return 0;
    }
  } else if (header->num_points_in_packet > ORVANE__MAX_RADAR_POINTS_PER_UDP_PACKET) {
    log_warning("orvane_radar_point_cloud_packet_size: num_points_in_packet exceeds ORVANE__MAX_RADAR_POINTS_PER_UDP_PACKET!");
    return 0;
  }
  return ORVANE__RADAR_POINT_CLOUD_HEADER_SIZE + (size_t)ORVANE__RADAR_POINT_SIZE * header->num_points_in_packet;
}

int orvane_check_radar_point_cloud_packet(const void* packet, size_t size) {
  const uint8_t* p = packet;
  if (size < 4) {
    log_error("orvane_check_radar_point_cloud_packet: insufficient packet_size");
    return EPROTO;
  }
  if (orvane_read_be16(p) != orvane_radar_point_cloud_packet) {
    log_error("orvane_check_radar_point_cloud_packet: unexpected packet_type");
    return EPROTO;
  }
  if (orvane_read_be16(p + 2) > 2) {
    log_error("orvane_check_radar_point_cloud_packet: Incompatible protocol version");
    return EPROTO;
  }
  orvane_radar_point_cloud_packet_header header;
  if (orvane_decode_radar_point_cloud_packet_header(packet, size, &header) != 0) {
    log_error("orvane_check_radar_point_cloud_packet: insufficient packet_size");
    return EPROTO;
  }
  const size_t expected = orvane_radar_point_cloud_packet_size(&header);
  /* The match has to be exact: a longer packet is refused just like a shorter one. The handling
     step takes no size and walks as many records as the header claims, so the count must be tied
     to the bytes present here. */
  if (expected == 0 || size != expected) {
    log_error("orvane_check_radar_point_cloud_packet: incorrect packet_size");
    return EPROTO;
  }
  /* An unbound context carries this same value, so such a packet would match a free context in the
     lookup by position and could then not be bound to it. */
  if (header.radar_position_id == orvane_radar_position_unknown) {
    log_error("orvane_check_radar_point_cloud_packet: the value of radar_position_id can't be "
          "orvane_radar_position_unknown");
    return EPROTO;
  }
  return 0;
}

/* ---- reassembly ---- */

static int is_busy(const orvane_radar_point_cloud* cloud) { return cloud->num_points_expected != 0; }

/* Hands over the frame whether full or partly filled; comparing num_points_received with
   num_points_expected tells which. The slot is cleared as soon as the callback returns, so
   anything to be kept has to be copied during the call. With no callback the frame is dropped. */
static void deliver(orvane_radar_point_cloud_api_context* context, orvane_radar_point_cloud* cloud) {
  if (context->callback) context->callback(cloud, context);
  clear_cloud(cloud);
}

/* Finds the slot that holds the header's frame, or claims one. NULL means the packet is to be
   dropped: it comes from another radar than the bound one, or both slots hold frames that are not
   older. Claiming a slot can run the callback, when a part-filled frame has to leave first. */
orvane_radar_point_cloud* orvane_get_point_cloud_being_received(orvane_radar_point_cloud_api_context* context,
                                                                const orvane_radar_point_cloud_packet_header* header) {
  /* After the wrap, frames still in the slots carry high indices and would count as newer than all
     that follows; with both slots busy, new frames would be turned away. The reset prevents this,
     at the price of losing those unfinished frames. It also removes the binding, which is then
     made again from this packet. */
  if (context->latest_frame_index > ORVANE__FRAME_INDEX_WRAP_HIGH &&
      header->frame_index <= ORVANE__FRAME_INDEX_WRAP_LOW) {
    log_warning("orvane_get_point_cloud_being_received: frame indices overflow detected - resetting API state");
    reset_context(context);
    orvane_radar_point_cloud_api_context_assign(context, header->radar_position_id);
  } else if (context->radar_position_id == orvane_radar_position_unknown) {
    orvane_radar_point_cloud_api_context_assign(context, header->radar_position_id);
  } else if (context->radar_position_id != header->radar_position_id) {
    return NULL;
  }
  /* Packets of an earlier frame can arrive late and must not lower this value, since the wrap test
     above depends on the highest index seen. */
  if (header->frame_index > context->latest_frame_index) context->latest_frame_index = header->frame_index;

  orvane_radar_point_cloud* const s0 = &context->clouds[0];
  orvane_radar_point_cloud* const s1 = &context->clouds[1];
  for (int i = 0; i < 2; ++i) {
    orvane_radar_point_cloud* cloud = &context->clouds[i];
    /* A cleared slot has frame index 0, so without the busy test a packet of frame 0 would be
       matched to an empty slot. */
    if (!is_busy(cloud) || cloud->frame_index != header->frame_index) continue;
    if (cloud->num_points_expected != header->num_points_expected)
      log_warning("orvane_get_point_cloud_being_received: num_points_expected mismatch across different packets of the "
           "same frame");
    if (cloud->radar_mode != header->radar_mode)
      log_warning("orvane_get_point_cloud_being_received: radar_mode mismatch across different packets of the same frame");
    return cloud;
  }

  orvane_radar_point_cloud* slot;
  if (!is_busy(s1)) {
    slot = s1;
  } else if (!is_busy(s0)) {
    slot = s0;
  } else {
    /* Both slots are busy, so the oldest frame gives way, provided it is older than the new one.
       With frame 11 in s0 and 10 in s1, a packet of frame 12 pushes out 10, while a packet of
       frame 9 finds nothing older and is dropped. */
    const int s0_older = s0->frame_index < header->frame_index;
    const int s1_older = s1->frame_index < header->frame_index;
    if (s0_older && s1_older)
      slot = s0->frame_index <= s1->frame_index ? s0 : s1;
    else if (s0_older)
      slot = s0;
    else if (s1_older)
      slot = s1;
    else
      return NULL;
    /* The evicted frame is passed on with the points it has. This clears the slot, so it must come
       before the new header values are written. */
    deliver(context, slot);
  }
  slot->frame_index = header->frame_index;
  slot->timestamp = header->timestamp;
  slot->radar_position_id = header->radar_position_id;
  slot->num_points_expected = header->num_points_expected;
  slot->num_points_received = 0;
  slot->radar_mode = header->radar_mode;
  return slot;
}

/* Expects a packet that passed orvane_check_radar_point_cloud_packet, as the point count in the
   header is taken as it stands. Returns 0 when the points were stored, ERANGE if there is no frame
   for them to go to, and EPROTO if the packet contradicts its frame or has a version that can't be
   read. */
int orvane_handle_radar_point_cloud_packet_checked(orvane_radar_point_cloud_api_context* context,
                                                   const void* packet) {
  orvane_radar_point_cloud_packet_header header;
  orvane_decode_radar_point_cloud_packet_header(packet, ORVANE__RADAR_POINT_CLOUD_HEADER_SIZE, &header);
  orvane_radar_point_cloud* cloud = orvane_get_point_cloud_being_received(context, &header);
  if (!cloud || header.num_points_expected == 0) return ERANGE;
  /* The sum is formed in 32 bits, so 65000 received plus 800 more is compared as 65800, not as a
     wrapped 264. Refusing the whole packet keeps the received count from passing the expected one;
     the equality test for a finished frame relies on that. */
  if ((uint32_t)cloud->num_points_received + header.num_points_in_packet > cloud->num_points_expected) {
    log_error("orvane_handle_radar_point_cloud_packet_checked: Too many points received");
    return EPROTO;
  }

  /* Version 1 records end before the ground-relative velocity, so the step between records depends
     on the version, and that field becomes NAN rather than a 0 that would look measured. */
  size_t stride;
  if (header.protocol_version == 2) {
    stride = ORVANE__RADAR_POINT_SIZE;
  } else if (header.protocol_version == 1) {
    stride = ORVANE__RADAR_POINT_SIZE_V1;
  } else {
    log_error("orvane_handle_radar_point_cloud_packet_checked: invalid protocol version");
    return EPROTO;
  }
  const uint8_t* record = (const uint8_t*)packet + ORVANE__RADAR_POINT_CLOUD_HEADER_SIZE;
  orvane_radar_point* point = &cloud->points[cloud->num_points_received];
  for (uint16_t i = 0; i < header.num_points_in_packet; ++i, record += stride, ++point) {
    point->x = orvane_read_be_float(record);
    point->y = orvane_read_be_float(record + 4);
    point->z = orvane_read_be_float(record + 8);
    point->radar_relative_radial_velocity = orvane_read_be_float(record + 12);
    point->signal_to_noise_ratio = orvane_read_be_float(record + 16);
    point->ground_relative_radial_velocity = stride == ORVANE__RADAR_POINT_SIZE ? orvane_read_be_float(record + 20)
                                                                                : NAN;
  }
  cloud->num_points_received = (uint16_t)(cloud->num_points_received + header.num_points_in_packet);

  if (cloud->num_points_received == cloud->num_points_expected) {
    /* A finished frame ends the wait for an older one in the other slot, which is delivered first
       so that the callback gets the two in rising order. If frame 8 completes while 7 is half
       full, the callback sees 7, then 8. A newer frame in the other slot stays and goes on
       filling. */
    orvane_radar_point_cloud* other = cloud == &context->clouds[0] ? &context->clouds[1] : &context->clouds[0];
    if (is_busy(other) && other->frame_index < cloud->frame_index) deliver(context, other);
    deliver(context, cloud);
  }
  return 0;
}

/* The search does not stop at a free context, because the bound one may come later: with contexts
   {free, 5}, a packet from position 5 gets the second, not the first. A free context is returned
   unbound; handling the packet binds it. NULL means that all contexts belong to other radars. */
orvane_radar_point_cloud_api_context* orvane_get_radar_point_cloud_api_context_by_position_id(
    orvane_radar_point_cloud_api_context* contexts, size_t count,
    const orvane_radar_point_cloud_packet_header* header) {
  orvane_radar_point_cloud_api_context* unassigned = NULL;
  for (size_t i = 0; i < count; ++i) {
    if (contexts[i].radar_position_id == header->radar_position_id) return &contexts[i];
    if (!unassigned && contexts[i].radar_position_id == orvane_radar_position_unknown) unassigned = &contexts[i];
  }
  if (!unassigned) log_error("orvane_get_radar_point_cloud_api_context_by_position_id: Out of available contexts");
  return unassigned;
}

/* Takes datagrams that may not be radar data at all. ERANGE stands for traffic to be ignored,
   which includes anything too short for a header, EPROTO for a point cloud packet that breaks the
   rules, and EBUSY for a radar with no context left. */
int orvane_handle_possible_radar_point_cloud_packet(orvane_radar_point_cloud_api_context* contexts, size_t count,
                                                    const void* datagram, size_t size) {
  orvane_radar_point_cloud_packet_header header;
  if (orvane_decode_radar_point_cloud_packet_header(datagram, size, &header) != 0 ||
      header.packet_type != orvane_radar_point_cloud_packet)
    return ERANGE;
  if (header.protocol_version > 2) {
    log_error("orvane_handle_possible_radar_point_cloud_packet: Incompatible protocol version");
    return EPROTO;
  }
  const int checked = orvane_check_radar_point_cloud_packet(datagram, size);
  if (checked != 0) return checked;
  if (count == 0) return ERANGE;
  orvane_radar_point_cloud_api_context* context = contexts;
  /* With a single context the lookup is left out, so a packet from a second radar is dropped with
     ERANGE further down instead of logging an error and giving EBUSY here. */
  if (count > 1) {
    context = orvane_get_radar_point_cloud_api_context_by_position_id(contexts, count, &header);
    if (!context) return EBUSY;
  }
  return orvane_handle_radar_point_cloud_packet_checked(context, datagram);
}

/* ---- sockets ---- */

int orvane_socket_close(int socket) { return close(socket) == 0 ? 0 : failure_code(); }

static void close_keeping_errno(int socket) {
  const int saved = errno;
  close(socket);
  errno = saved;
}

/* Opens and binds the receiving socket. The connection is marked as closed at the start and filled
   in at the very end, so a failed call leaves it in a state that receive and close refuse with
   EINVAL. The contexts are kept by pointer and have to outlive the connection. */
int orvane_open_radars_connection(uint16_t port, uint64_t receive_timeout_ns, int check_connection,
                                  orvane_radar_point_cloud_api_context* contexts, size_t count,
                                  orvane_radars_connection* connection) {
  connection->socket = -1;
  connection->contexts = NULL;
  connection->num_contexts = 0;
  errno = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("orvane_open_radars_connection: Failed to create a UDP socket!");
    return failure_code();
  }
  if (receive_timeout_ns != 0) {
    struct timeval timeout;
    /* For example, 1500000000 ns becomes 1 s and 500000 us; what is left below a microsecond is
       dropped. */
    timeout.tv_sec = (time_t)(receive_timeout_ns / 1000000000u);
    timeout.tv_usec = (suseconds_t)(receive_timeout_ns % 1000000000u / 1000u);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
      log_error("orvane_open_radars_connection: Setting timeout failed!");
      const int code = failure_code();
      close_keeping_errno(fd);
      return code;
    }
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    log_warning("orvane_open_radars_connection: Enabling broadcasting failed!");
  /* Address and port reuse have to be set before bind to affect it. Failure is a warning, since
     bind may still succeed when nobody else holds the port. */
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    log_warning("orvane_open_radars_connection: Enabling address & port reuse failed!");

  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port != 0 ? port : ORVANE__RADAR_POINT_CLOUD_PORT);
  if (bind(fd, (const struct sockaddr*)&local, sizeof local) != 0) {
    log_error("orvane_open_radars_connection: Failed to bind a UDP socket!");
    const int code = failure_code();
    close_keeping_errno(fd);
    return code;
  }
  /* Waits for one datagram of any kind and throws it away, as a sign that something is sending.
     With receive_timeout_ns 0 this blocks until one arrives; with a timeout, silence gives EAGAIN. */
  if (check_connection) {
    uint8_t discard[1464];
    errno = 0;
    if (recv(fd, discard, sizeof discard, 0) < 0) {
      const int code = (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK) ? EAGAIN : errno;
      close(fd);
      return code;
    }
  }
  connection->socket = fd;
  connection->contexts = contexts;
  connection->num_contexts = count;
  return 0;
}

int orvane_open_radar_connection(uint16_t port, uint64_t receive_timeout_ns, int check_connection,
                                 orvane_radar_point_cloud_api_context* context, orvane_radars_connection* connection) {
  return orvane_open_radars_connection(port, receive_timeout_ns, check_connection, context, context ? 1 : 0,
                                       connection);
}

/* Takes at most one datagram from the socket, and a frame it completes is delivered before this
   returns. EAGAIN, when the timeout ran out, is the normal idle result and is not logged. */
int orvane_radar_api_receive_packet(orvane_radars_connection* connection) {
  if (connection->socket < 0) {
    log_error("orvane_radar_api_receive_packet: Not connected");
    return EINVAL;
  }
  uint8_t buffer[ORVANE__RADAR_RECEIVE_BUFFER_SIZE];
  errno = 0;
  /* MSG_TRUNC: the datagram's whole length, even when it did not fit. */
  const ssize_t received = recv(connection->socket, buffer, sizeof buffer, MSG_TRUNC);
  if (received < 0) {
    if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
    const int code = errno;
    log_error("orvane_radar_api_receive_packet: Failed to receive");
    return code;
  }
  const size_t length = (size_t)received;
  return orvane_radar_api_handle_datagram(connection->contexts, connection->num_contexts, buffer,
                                          length < sizeof buffer ? length : sizeof buffer, length);
}

int orvane_radar_api_handle_datagram(orvane_radar_point_cloud_api_context* contexts, size_t count,
                                     const void* datagram, size_t stored, size_t length) {
  if (count == 0) return ERANGE;
  if (length > stored) {
    /* Longer than any point cloud packet: refused as one, or other traffic on the port. */
    orvane_radar_point_cloud_packet_header header;
    if (orvane_decode_radar_point_cloud_packet_header(datagram, stored, &header) != 0 ||
        header.packet_type != orvane_radar_point_cloud_packet)
      return ERANGE;
    log_error("orvane_radar_api_handle_datagram: a point cloud packet longer than the size rule allows");
    return EPROTO;
  }
  return orvane_handle_possible_radar_point_cloud_packet(contexts, count, datagram, stored);
}

int orvane_close_radars_connection(orvane_radars_connection* connection) {
  if (connection->socket < 0) {
    log_error("orvane_close_radars_connection: Not connected");
    return EINVAL;
  }
  const int result = orvane_socket_close(connection->socket);
  if (result != 0) {
    log_error("orvane_close_radars_connection: orvane_socket_close failed!");
    return result;
  }
  /* With this mark a second close, or a later receive, gives EINVAL instead of acting on a
     descriptor number that the system may have handed out again. */
  connection->socket = -1;
  return 0;
}

/* ---- set mode ---- */

/* Closes the set-mode socket on the way out and passes `result` on. */
static int finish_set_mode(int fd, int result) {
  close_keeping_errno(fd);
  return result;
}

/* Sends the mode request and waits for the acknowledgement, repeating both up to
   ORVANE__SET_RADAR_MODE_ATTEMPTS times, and blocks for as long as that takes. The result is 0
   once the mode is confirmed, the radar's own code if it refuses, EPROTO for an acknowledgement
   that can't be read, and EAGAIN when the attempts run out. */
int orvane_set_radar_mode(uint16_t radar_position_id, uint16_t mode, uint16_t port, const char* address) {
  if (mode == orvane_radar_mode_unknown) {
    log_error("orvane_set_radar_mode: orvane_radar_mode_unknown is not a valid mode option!");
    return EINVAL;
  }
  errno = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("orvane_set_radar_mode: Failed to create a UDP socket!");
    return failure_code();
  }
  struct timeval timeout = {0, ORVANE__SET_RADAR_MODE_TIMEOUT_US};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    log_error("orvane_set_radar_mode: Failed to set recv timeout!");
    return finish_set_mode(fd, failure_code());
  }
  /* Sending to a broadcast address fails unless this option is set. The text search also catches
     single hosts with 255 somewhere in their address, for which the option has no effect on
     sending. */
  if (!address || strstr(address, "255")) {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      log_error("orvane_set_radar_mode: Failed to enable broadcasting!");
      return finish_set_mode(fd, failure_code());
    }
  }
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, (const struct sockaddr*)&local, sizeof local) != 0) {
    log_error("orvane_set_radar_mode: Failed to bind socket");
    return finish_set_mode(fd, failure_code());
  }
  struct sockaddr_in destination;
  memset(&destination, 0, sizeof destination);
  destination.sin_family = AF_INET;
  destination.sin_port = htons(port != 0 ? port : ORVANE__SET_RADAR_MODE_PORT);
  /* inet_pton takes numeric IPv4 text and no host names. It does not set errno for bad text, hence
     the fixed EINVAL. */
  if (inet_pton(AF_INET, address ? address : ORVANE__RADAR_BROADCAST_ADDRESS, &destination.sin_addr) != 1) {
    log_error("orvane_set_radar_mode: Invalid address");
    return finish_set_mode(fd, EINVAL);
  }

  uint8_t request[ORVANE__SET_RADAR_MODE_PACKET_SIZE];
  orvane_write_be16(request, orvane_set_radar_mode_packet);
  orvane_write_be16(request + 2, 1);
  orvane_write_be16(request + 4, radar_position_id);
  orvane_write_be16(request + 6, mode);

  /* A timeout, a datagram of another size, an answer that does not match and a not-yet answer each
     use up one attempt and lead to the same request being sent again. A failed send ends the call
     at once. */
  for (int attempt = 0; attempt < ORVANE__SET_RADAR_MODE_ATTEMPTS; ++attempt) {
    if (sendto(fd, request, sizeof request, 0, (const struct sockaddr*)&destination, sizeof destination) !=
        (ssize_t)sizeof request) {
      log_error("orvane_set_radar_mode: Failed to send orvane_set_radar_mode_packet");
      return finish_set_mode(fd, -1);
    }
    uint8_t ack[ORVANE__SET_RADAR_MODE_ACK_PACKET_SIZE];
    errno = 0;
    /* MSG_TRUNC gives the datagram's real length, so a longer one is no
     * acknowledgement. */
    const ssize_t received = recv(fd, ack, sizeof ack, MSG_TRUNC);
    if (received == (ssize_t)sizeof ack) {
      if (orvane_read_be16(ack) != orvane_set_radar_mode_ack_packet) {
        log_error("orvane_set_radar_mode: Invalid acknowledgement packet type received");
        return finish_set_mode(fd, EPROTO);
      }
      if (orvane_read_be16(ack + 2) != 1) {
        log_error("orvane_set_radar_mode: Incompatible protocol version");
        return finish_set_mode(fd, EPROTO);
      }
      const uint16_t ack_position = orvane_read_be16(ack + 4);
      const uint16_t ack_mode = orvane_read_be16(ack + 6);
      const uint32_t code = orvane_read_be32(ack + 8);
      /* With the unknown position as target, an answer from any radar counts as long as it names
         the requested mode. */
      const int matches = (radar_position_id == orvane_radar_position_unknown || ack_position == radar_position_id) &&
                          ack_mode == mode;
      if (!matches || code == ORVANE__SET_RADAR_MODE_NOT_YET) continue;
      if (code != 0) {
        log_error("orvane_set_radar_mode: Failed to set the requested mode");
        return finish_set_mode(fd, (int)code);
      }
      /* The mode is already confirmed at this point, so a non-zero result here speaks of the
         socket alone. */
      const int closed = orvane_socket_close(fd);
      if (closed != 0) log_error("orvane_set_radar_mode: Failed to close the socket");
      return closed;
    }
    if (received < 0 && errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int code = errno;
      log_error("orvane_set_radar_mode: Failed to set the requested mode");
      return finish_set_mode(fd, code);
    }
  }
  log_error("orvane_set_radar_mode: No acknowledgement received, likely due to a connection issue");
  return finish_set_mode(fd, EAGAIN);
}
