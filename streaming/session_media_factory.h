#pragma once

#include "core/session/session_media.h"
#include "streaming/host_streamer.h"

namespace pelix {

// Makes the media side of each session as it becomes established: a HostStreamer for host
// sessions, a ViewerClient (calling back on `host.main`) for viewer sessions. Installed by the
// program with Engine::setSessionMediaFactory; the main queue must outlive every session.
SessionMediaFactory makeSessionMediaFactory(HostServices host);

}  // namespace pelix
