// The torrent section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_fwd.h"

namespace dovrik::core {

struct TorrentSettings {
  bool enabled = true;
  int64_t listen_port = 0;  // 0: a random port at each start
  bool dht = true;
  bool pex = true;
  bool upnp = false;
  std::string encryption = "prefer";  // prefer, require, disable
  int64_t max_peers = 60;
  int64_t max_active_seeds = 5;
  double seed_ratio = 1.0;
  int64_t seed_time_minutes = 0;
  int64_t upload_limit = 0;

  friend bool operator==(const TorrentSettings&, const TorrentSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("listenPort", listen_port);
    v("dht", dht);
    v("pex", pex);
    v("upnp", upnp);
    v("encryption", encryption);
    v("maxPeers", max_peers);
    v("maxActiveSeeds", max_active_seeds);
    v("seedRatio", seed_ratio);
    v("seedTimeMinutes", seed_time_minutes);
    v("uploadLimit", upload_limit);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::TorrentSettings);
