#include "common/progress.h"

#include <cstdio>

#include "common/transfer_state.h"

namespace {

// At most about four redraws a second; every block that arrives later than
// this draws, so the line moves at least once a second while data moves.
constexpr std::uint64_t REDRAW_INTERVAL_MS = 250;

ProgressLine& line() { return transfer_state.progress; }

// Binary units with one decimal, as ls -h and the tools beside it print them.
void format_bytes(char* out, std::size_t size, double bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 5) {
        bytes /= 1024;
        ++unit;
    }
    if (unit == 0) std::snprintf(out, size, "%.0f %s", bytes, units[unit]);
    else std::snprintf(out, size, "%.1f %s", bytes, units[unit]);
}

void format_duration(char* out, std::size_t size, std::uint64_t seconds) {
    if (seconds >= 3600)
        std::snprintf(out, size, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(out, size, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
}

// The new text is padded over the old one: blanking the rest of the line with
// spaces works on every terminal, escape sequences do not. `ending` is empty
// for a line that stays, or what takes the cursor off it.
void draw(const char* text, int length, const char* ending) {
    char buffer[256];
    int shown = static_cast<int>(line().shown_length);
    int padding = shown > length ? shown - length : 0;
    int n = std::snprintf(buffer, sizeof buffer, "\r%s%*s%s", text, padding, "", ending);
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof buffer)) n = sizeof buffer - 1;
    write_standard_error(buffer, static_cast<std::uint32_t>(n));
    line().shown_length = *ending == '\0' ? static_cast<std::uint32_t>(length) : 0;
}

void redraw(std::uint64_t now) {
    std::uint64_t moved = line().moved;
    double seconds = static_cast<double>(now - line().drawn_ms) / 1000;
    double rate = seconds > 0 ? static_cast<double>(moved - line().drawn_bytes) / seconds : 0;
    char done[32], total[32], speed[32], left[32], text[160];
    format_bytes(done, sizeof done, static_cast<double>(moved));
    format_bytes(speed, sizeof speed, rate);
    int length = 0;
    if (line().total == 0) {
        length = std::snprintf(text, sizeof text, "%s  %s/s", done, speed);
    } else {
        format_bytes(total, sizeof total, static_cast<double>(line().total));
        auto percent = static_cast<unsigned>(static_cast<double>(moved) * 100 / static_cast<double>(line().total));
        if (percent > 100) percent = 100;
        if (rate > 0 && moved < line().total)
            format_duration(left, sizeof left,
                            static_cast<std::uint64_t>(static_cast<double>(line().total - moved) / rate + 0.5));
        else
            std::snprintf(left, sizeof left, "--:--");
        length = std::snprintf(text, sizeof text, "%s of %s  %3u%%  %s/s  %s left", done, total, percent, speed, left);
    }
    draw(text, length, "");
    line().drawn_ms = now;
    line().drawn_bytes = moved;
}

}  // namespace

void start_progress(std::uint64_t total) {
    line().on_terminal = standard_error_is_terminal();
    if (!line().on_terminal) return;
    line().total = total;
    line().started_ms = monotonic_milliseconds();
    line().drawn_ms = line().started_ms;
    line().drawn_bytes = 0;
    line().moved = 0;
    redraw(line().started_ms);
}

void advance_progress(std::uint64_t count) {
    if (!line().on_terminal) return;
    line().moved += count;
    std::uint64_t now = monotonic_milliseconds();
    if (now - line().drawn_ms >= REDRAW_INTERVAL_MS) redraw(now);
}

void finish_progress() {
    if (!line().on_terminal) return;
    std::uint64_t moved = line().moved;
    std::uint64_t elapsed_ms = monotonic_milliseconds() - line().started_ms;
    double seconds = static_cast<double>(elapsed_ms) / 1000;
    char done[32], speed[32], text[160];
    format_bytes(done, sizeof done, static_cast<double>(moved));
    format_bytes(speed, sizeof speed, seconds > 0 ? static_cast<double>(moved) / seconds : 0);
    int length = std::snprintf(text, sizeof text, "%s in %.1f s, %s/s on average", done, seconds, speed);
    draw(text, length, "\r\n");
    line().on_terminal = false;
}

void erase_progress() {
    if (line().shown_length != 0) draw("", 0, "\r");
}
