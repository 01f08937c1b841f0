#include "common/progress.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(out, size, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
}

// A line built from parts, each kept only when the whole of it fits in the
// room the terminal leaves; after the first that does not, the rest are left
// out too, so the line never wraps. A line that wraps is redrawn from its
// last row, and the rows above it stay behind. A part cut short would read
// as another number ("14.7 MiB of 64.0 Mi"), so a terminal too narrow for
// the first part shows none.
struct FittedLine {
    char text[160];
    int length;
    int room;
    bool full;
};

// One column less than the terminal's width: a line that fills the last
// column wraps on some terminals. A terminal that gives no width gets the
// whole line.
FittedLine start_line() {
    FittedLine fitted{};
    std::uint32_t width = terminal_width();
    fitted.room = width == 0 || width > sizeof fitted.text ? sizeof fitted.text - 1 : static_cast<int>(width) - 1;
    return fitted;
}

[[gnu::format(printf, 2, 3)]] void add_part(FittedLine& fitted, const char* format, ...) {
    if (fitted.full) return;
    char part[sizeof fitted.text];
    va_list arguments;
    va_start(arguments, format);
    int n = std::vsnprintf(part, sizeof part, format, arguments);
    va_end(arguments);
    if (n < 0 || n > static_cast<int>(sizeof part) - 1 || fitted.length + n > fitted.room) {
        fitted.full = true;
        return;
    }
    std::memcpy(fitted.text + fitted.length, part, static_cast<std::size_t>(n));
    fitted.length += n;
    fitted.text[fitted.length] = '\0';
}

// The new text is padded over the old one: blanking the rest of the line with
// spaces works on every terminal, escape sequences do not. `ending` is empty
// for a line that stays, or what takes the cursor off it.
void draw(const char* text, int length, const char* ending) {
    char buffer[256];
    int shown = static_cast<int>(line().shown_length);
    int padding = shown > length ? shown - length : 0;
    // A terminal made narrower since the last draw: the blanks stay within it.
    int room = start_line().room;
    if (length + padding > room) padding = room > length ? room - length : 0;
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
    char done[32], total[32], speed[32], left[32];
    format_bytes(done, sizeof done, static_cast<double>(moved));
    format_bytes(speed, sizeof speed, rate);
    FittedLine fitted = start_line();
    if (line().total == 0) {
        add_part(fitted, "%s", done);
        add_part(fitted, "  %s/s", speed);
    } else {
        format_bytes(total, sizeof total, static_cast<double>(line().total));
        auto percent = static_cast<unsigned>(static_cast<double>(moved) * 100 / static_cast<double>(line().total));
        if (percent > 100) percent = 100;
        if (rate > 0 && moved < line().total)
            format_duration(left, sizeof left,
                            static_cast<std::uint64_t>(static_cast<double>(line().total - moved) / rate + 0.5));
        else std::snprintf(left, sizeof left, "--:--");
        add_part(fitted, "%s", done);
        add_part(fitted, " of %s", total);
        add_part(fitted, "  %3u%%", percent);
        add_part(fitted, "  %s/s", speed);
        add_part(fitted, "  %s left", left);
    }
    draw(fitted.text, fitted.length, "");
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
    char done[32], speed[32];
    format_bytes(done, sizeof done, static_cast<double>(moved));
    format_bytes(speed, sizeof speed, seconds > 0 ? static_cast<double>(moved) / seconds : 0);
    FittedLine fitted = start_line();
    add_part(fitted, "%s in %.1f s", done, seconds);
    add_part(fitted, ", %s/s on average", speed);
    draw(fitted.text, fitted.length, "\r\n");
    line().on_terminal = false;
}

void erase_progress() {
    if (line().shown_length != 0) draw("", 0, "\r");
}
