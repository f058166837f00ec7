// ListSortState: which column a report list is sorted by and in which direction, as header
// clicks change it. Display-free; SortableListCtrl carries it and its subclasses sort their rows
// from its three fields.
#pragma once

struct ListSortState {
    // The direction of the current sort.
    bool ascending = true;
    // The column sorted by; -1 before the first click: no sort.
    int sortColumn = -1;
    // The column sorted by before the last change of column.
    int previousSortColumn = 0;

    // A click on the header of column: the same column again turns the direction round; another
    // column becomes the sort column, ascending, and the old one the previous column.
    void ColumnClicked(int column);
};
