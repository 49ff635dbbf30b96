// The no-disk page: the computer's system disk alone in the upper box, and where the target box
// would be, the words that ask for the dock.
#pragma once

#include "common/page.h"

class clMainPageList;
class TclUniLabel;

class clPageNoDisk : public clCustomPage {
public:
    explicit clPageNoDisk(clMainPageList* list) : List(list) {}
    bool Init() override;
    void ApplyLanguage() override;
    void Show() override;
    void Hide() override;
    void Refresh() override;
    void Relayout() override;

    clMainPageList* List;  // not owned
    // "Connect the clone dock ...": wrapped over the width of the target box's place.
    TclUniLabel* ConnectLabel = nullptr;
};
