var thirdRan = true;
