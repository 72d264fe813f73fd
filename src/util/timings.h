#pragma once
// Every interval and time-out of the shell in one record. Production code
// reads timings(); tests shorten the values with set_timings() so they never
// sleep for real minutes. Keep each concern's values in its own section.
#include <chrono>
#include <cstddef>

namespace glimwade {

using Ms = std::chrono::milliseconds;

struct Timings {
  // Engine start and readiness.
  Ms engine_ready_timeout{120'000};
  Ms engine_probe_interval{50};
  // Engine stop: SIGTERM to its group, poll, then SIGKILL.
  Ms engine_stop_deadline{4'000};
  Ms engine_stop_poll{100};
  // Group clean-up after the engine ended by itself: SIGTERM, poll, SIGKILL.
  Ms engine_group_cleanup_deadline{500};
  Ms engine_group_cleanup_poll{25};
  // Child process groups of scripts: SIGTERM, poll, then SIGKILL.
  Ms child_groups_deadline{2'000};
  Ms child_groups_poll{50};
  // Collecting the orphans ended with an engine.
  Ms orphans_collect_deadline{2'000};
  Ms orphans_collect_poll{5};
  // How often what came to us as an orphan and ended is looked for; one
  // that is still uncollected at the next look is collected then.
  Ms orphans_reap_interval{2'000};
  // Screenshot browser: how long install_chromium waits for a running
  // preparation; a canceled download: SIGTERM, poll, then SIGKILL.
  Ms browser_install_wait{900'000};
  Ms browser_cancel_poll{50};
  Ms browser_cancel_deadline{5'000};
  // Local HTTP client.
  Ms http_connect_timeout{500};
  Ms http_send_timeout{2'000};
  Ms http_receive_timeout{5'000};
  Ms http_post_receive_timeout{20'000};
  // Diagnostic text: how long the menu item reads "Copied".
  Ms diagnostics_copied_display{2'000};
  // Job watcher.
  Ms job_watch_interval{2'000};
  Ms stopped_again_window{60'000};
  // Quit guard.
  Ms quit_fallback{3'000};
  // Page scripts that wait for the engine page's objects.
  Ms page_hook_retry{200};
  // Privacy-choice waiter.
  Ms privacy_wait_interval{5'000};
  Ms privacy_wait_limit{30 * 60'000};
  // Window-host queries from other threads.
  Ms host_query_timeout{10'000};
  // A second launch handing its arguments to the running instance: the
  // whole exchange with the session bus (connection, authentication, the
  // call and its answer), as long as GIO waits for a call by default.
  Ms hand_over_call_timeout{25'000};
  // Updater: the feed request of a check and of an install (the install's
  // also bounds connecting for the package), and the window over which a
  // package download slower than about 1 KiB/s is given up.
  Ms update_check_timeout{20'000};
  Ms update_install_timeout{600'000};
  Ms update_low_speed_window{60'000};
  // Blocking pool threads retire after this long idle.
  Ms pool_idle_retire{10'000};
  // How many calls of one window's pages may wait for their answer at once;
  // the next one is answered "busy". Tests lower it.
  size_t page_calls_in_flight = 32;
};

const Timings& timings();
void set_timings(const Timings& t);

}  // namespace glimwade
