/*
 * Turns a disk's health record into message texts for the disk box and the start confirmation.
 * HasHealthProblem decides whether a mark or a warning appears, while the line of numbers needs
 * just an answer from the disk. The confirmation reuses that line under each warning.
 */
#include "app/health_text.h"

#include <cstdint>
#include <initializer_list>

#include "common/msg_list.h"
#include "devices/disk_health.h"

namespace {

std::u16string Message(int number) {
    const char16_t* text = GetMessageText(number);
    return text ? std::u16string(text) : std::u16string();
}

std::u16string Decimal(uint64_t v) {
    // Digits come off the low end and go in front: 407 grows as 7, 07, 407. The loop body runs
    // once even for 0, which gives "0".
    std::u16string out;
    do {
        out.insert(out.begin(), char16_t(u'0' + v % 10));
        v /= 10;
    } while (v);
    return out;
}

std::u16string Count(const HealthCount& c) { return c.Known ? Decimal(c.Value) : Message(kMsgHealthNotReported); }

// Replaces each "%s" of the format by the next argument, in order.
std::u16string Fill(std::u16string format, std::initializer_list<std::u16string> args) {
    // The search resumes behind the inserted text, so a "%s" inside an argument stays as it is.
    // Surplus arguments are dropped.
    size_t from = 0;
    for (const std::u16string& a : args) {
        const size_t at = format.find(u"%s", from);
        if (at == std::u16string::npos) break;
        format.replace(at, 2, a);
        from = at + a.size();
    }
    return format;
}

}  // namespace

std::u16string HealthNumbersText(const DiskHealth& h) {
    if (!h.Answered) return std::u16string();
    const std::u16string status =
        !h.StatusKnown ? Message(kMsgHealthNotReported) : Message(h.Failing ? kMsgHealthFailing : kMsgHealthGood);
    return Fill(Message(kMsgHealthNumbers),
                {Count(h.Reallocated), Count(h.Events), Count(h.Pending), Count(h.Uncorrectable), status});
}

std::u16string HealthMarkText(const DiskHealth& h, bool target) {
    if (!HasHealthProblem(h)) return std::u16string();
    return Message(target ? kMsgHealthUnfitMark : kMsgHealthMark);
}

std::u16string HealthConfirmText(const DiskHealth* source, const DiskHealth* target) {
    std::u16string out;
    if (source && HasHealthProblem(*source)) {
        // An unknown or zero pending count falls back to the general failure warning.
        if (source->Pending.Known && source->Pending.Value > 0)
            out += Fill(Message(kMsgSourcePendingSectors), {Decimal(source->Pending.Value)});
        else
            out += Message(kMsgSourceFailing);
        out += u"\r\n" + HealthNumbersText(*source) + u"\r\n";
    }
    if (target && HasHealthProblem(*target)) {
        // The source's block already ends its line, so this adds a blank line between the two
        // blocks.
        if (!out.empty()) out += u"\r\n";
        out += Message(kMsgTargetUnfit) + u"\r\n" + HealthNumbersText(*target) + u"\r\n";
    }
    return out;
}
