// VelmorTree: a thin holder of the root of a tree whose nodes carry their own children in an
// intrusive list, and VelmorTreeNode, a base that gives a node type the links it needs.
//
// A node is chained among its siblings through link pair 1, so its pair 0 stays free for one
// other list or table (a table of nodes by number, for instance). The tree owns nothing and
// locks nothing: whoever builds it deletes the nodes and serialises its use. It is not a
// search tree and keeps no order beyond the order in which children were added.
#pragma once

#include "VFastMutex.h"
#include "VelmorList.h"

// Base of a node type Node (deriving as `class Node : public VelmorTreeNode<Node>`): link
// pairs 0 and 1, the parent (null for the root) and the children in the order added. A child
// can be taken off its parent with m_Children.Remove(child).
template <class Node> class VelmorTreeNode {
public:
    VelmorTreeNode() : m_Parent(nullptr)
    {
        m_Next[0] = m_Next[1] = nullptr;
        m_Prev[0] = m_Prev[1] = nullptr;
    }
    VelmorTreeNode(const VelmorTreeNode&) = delete;
    VelmorTreeNode& operator=(const VelmorTreeNode&) = delete;

    Node* m_Next[2];
    Node* m_Prev[2];
    Node* m_Parent;
    VelmorList<Node, VNullMutex, 1> m_Children;
};

template <class Node> class VelmorTree {
public:
    VelmorTree() : m_Root(nullptr) {}

    // An earlier root is simply forgotten. The node gets no parent and its pair 0 is cleared.
    void SetRootNode(Node* node)
    {
        m_Root = node;
        node->m_Parent = nullptr;
        node->m_Next[0] = nullptr;
        node->m_Prev[0] = nullptr;
    }

    Node* GetRootNode() const { return m_Root; }

    // Appends the node as the parent's last child.
    void AddNode(Node* parent, Node* node)
    {
        parent->m_Children.PutRear(node);
        node->m_Parent = parent;
    }

private:
    Node* m_Root;
};
