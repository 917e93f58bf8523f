#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QString>

class QIODevice;

namespace vantrel {

// What a save may do when the folder lets no new file be made beside the target.
enum class InPlaceFallback { Refuse, WriteInPlace };

// Saves a file whole: `write` fills a file beside the target, which takes the target's place only
// once complete, so a failed save never costs the file saved earlier. With WriteInPlace, a folder
// where no new file can be made (a read-only shared folder) still lets an existing, writable file be
// saved over, in place; a write that then fails part-way leaves it truncated.
// Throws Error "Cannot create file ..." or "Stream write error" (also when `write` returns false).
void SaveWhole(const QString& path, const std::function<bool(QIODevice& file)>& write,
               InPlaceFallback fallback = InPlaceFallback::Refuse);

// One file of a SaveTogether: its target and what fills it.
using WholeFile = std::pair<QString, std::function<bool(QIODevice& file)>>;

// Saves files that belong together as SaveWhole saves one: each is filled beside its target, in the
// order given, and only once all are complete do they take their targets' places, in that order. A
// failure while they are filled, or a `write` that returns false, leaves every target as it was.
// Throws Error as SaveWhole does.
void SaveTogether(const std::vector<WholeFile>& files);

} // namespace vantrel
