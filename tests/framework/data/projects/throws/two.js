var secondRan = true;

fail("from two");
