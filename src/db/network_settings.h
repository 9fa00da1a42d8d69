// What every backend that talks to a server over the network waits for, so
// that all of them behave alike to a peer that stops answering.
#pragma once

// A server that takes the connection and never answers would hold the run
// forever: the logon must be done within this time, unless the target sets
// its own.
inline constexpr int kConnectTimeoutSeconds = 30;
// A server that vanishes while the run waits for rows is noticed after about
// two minutes of silence: 60 s, then five probes 10 s apart.
inline constexpr int kKeepaliveIdleSeconds = 60;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveCount = 5;
