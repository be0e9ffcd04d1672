// CMergeRule: which neighbouring clusters the clusterer's last step joins.
//   affine       one affine motion per frame explains both about as well as
//                two (joint misfit increase per trajectory, over the squared
//                flow-variation step, at most 2); the specified behaviour
//   affine:V     the same with the limit V instead of 2
//   translation  affine, but a pair stays apart when one of its clusters is
//                explained better by its own translation than by the joint
//                affine fit, and the pair's one common translation misses
//                it by more than its own noise (misfit more than twice its
//                own translation's): two objects that each translate their
//                own way stay apart even when one affine field passes
//                through both, while two parts that move alike (halves of a
//                static background) merge
//   none         no merging
#ifndef CLUSTERING_MERGE_RULE_H
#define CLUSTERING_MERGE_RULE_H

#include <string>

struct CMergeRule {
  enum class Kind { Affine, Translation, None };
  Kind kind = Kind::Affine;
  float limit = 2.0f;  // largest merge cost accepted (Affine, Translation)

  // From its name above, or a bare number V for affine:V. Throws
  // std::invalid_argument naming the text otherwise.
  static CMergeRule parse(const std::string& text);
  // The name parse reads back to this rule.
  std::string name() const;
};

#endif  // CLUSTERING_MERGE_RULE_H
