// What the window says about a disk's health: the mark of its disk box with its hint, and the
// lines of the start confirmation. Portable; the texts come from the message tables.
#pragma once

#include <string>

struct DiskHealth;

// The reported numbers in one line ("not reported" for a number the disk did not give); empty when
// the disk gave no SMART answer.
std::u16string HealthNumbersText(const DiskHealth& health);
// The text of the warning mark of a disk box (the source's or the target's); empty when the disk
// reports no problem.
std::u16string HealthMarkText(const DiskHealth& health, bool target);
// The confirmation's health lines: the source's warning (its pending sectors when it reports some)
// and the target's, each followed by its numbers; empty when neither disk reports a problem.
// Either may be null.
std::u16string HealthConfirmText(const DiskHealth* source, const DiskHealth* target);
