var secondRan = true;
null.property;
