#include "Tools/QM540_Tool/PropertyTest.h"

#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(PropertyTest, CPropertyPage)

BEGIN_MESSAGE_MAP(PropertyTest, CPropertyPage)
END_MESSAGE_MAP()

PropertyTest::PropertyTest() : CPropertyPage(IDD_PROPERTY_TEST) {}
