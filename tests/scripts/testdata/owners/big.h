// 26 member functions besides a constructor, a destructor, an operator, a deleted copy and an
// annotated member.
#pragma once

class Big {
 public:
  Big();
  ~Big();
  Big(const Big&) = delete;
  bool operator==(const Big&) const;
  int guarded_ GUARDED_BY(mu_);
  void M0();
  void M1();
  void M2();
  void M3();
  void M4();
  void M5();
  void M6();
  void M7();
  void M8();
  void M9();
  void M10();
  void M11();
  void M12();
  void M13();
  void M14();
  void M15();
  void M16();
  void M17();
  void M18();
  void M19();
  void M20();
  void M21();
  void M22();
  void M23();
  void M24();
  void M25();
};
