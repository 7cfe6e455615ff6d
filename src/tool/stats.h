// zyltool's stats command: the caching daemon's STATS, read through the
// library's client, as "Name: value" lines, one JSON object, or the text
// exposition format of metrics collectors (Prometheus' textfile collector
// and scrape wrappers).  Prints nothing on failure; the message is left in
// the library's error context.
#ifndef ZYL_TOOL_STATS_H
#define ZYL_TOOL_STATS_H

#include <cstdio>
#include <string>

#include "zyl_client.h"

namespace zyl::tool {

enum class stats_format { text, json, prometheus };

// The metric a statistic is exposed as: "zylcached_" and the name in
// snake case (QueueLength: zylcached_queue_length), "_total" after a
// counter's; any character but letters and digits becomes '_'.
std::string metric_name(const char *name, bool counter);

// Writes the list (NULL: none) in the given format.
void print_stats(FILE *out, const zylc_stats_t *stats, stats_format format);

// "stats [--daemon ADDRESS] [--format text|json|prometheus]"; argv[0] is
// the command word.  The address is --daemon's, else $ZYLCACHED_ADDRESS.
void run_stats(int argc, char **argv);

}  // namespace zyl::tool

#endif
