// ListSortState: header clicks (see ListSortState.h).
#include "ListSortState.h"

// A repeated click only flips the direction; clicking 2 then 5 sorts by 5 ascending, with 2 as
// previous.
void ListSortState::ColumnClicked(int column)
{
    if (column == sortColumn) {
        ascending = !ascending;
        return;
    }
    ascending = true;
    previousSortColumn = sortColumn;
    sortColumn = column;
}
