// The no-disk page: the computer's system disk alone in the upper box.
#pragma once

#include "common/page.h"

class clMainPageList;

class clPageNoDisk : public clCustomPage {
public:
    explicit clPageNoDisk(clMainPageList* list) : List(list) {}
    void Refresh() override;
    void Relayout() override;

    clMainPageList* List;  // not owned
};
